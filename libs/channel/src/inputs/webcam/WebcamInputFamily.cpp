// Webcam with its microphone: a Video4Linux2 camera and a PulseAudio source.

#include <qn/capture/WebcamInput.h>
#include <qn/channel/InputFamily.h>
#include <qn/channel/WebcamSource.h>

#include "../../JsonRead.h"
#include "../LiveInputSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, ChannelConfig& config, bool isSource, std::string&) {
    auto& cam = config.webcam;
    readText(body, "device", cam.device);
    readText(body, "name", cam.name);
    readInt(body, "width", cam.width);
    if (cam.width < 1) cam.width = 0;
    readInt(body, "height", cam.height);
    if (cam.height < 1) cam.height = 0;
    cam.fps = body.getDouble("fps", cam.fps);
    if (cam.fps < 0) cam.fps = 0;
    readText(body, "audioDevice", cam.audioDevice);
    readInputFit(body, config, isSource);
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& cam = config.webcam;
    return withInputFit(web::Json{{"device", cam.device},
                                   {"name", cam.name},
                                   {"width", cam.width},
                                   {"height", cam.height},
                                   {"fps", cam.fps},
                                   {"audioDevice", cam.audioDevice}},
                        config);
}

bool check(const ChannelConfig& config, std::string& error) {
    if (!config.webcam.device.empty() || !config.webcam.name.empty()) return true;
    error = "choose the camera";
    return false;
}

std::unique_ptr<scanout::VideoInput> make(const ChannelConfig& config, const scanout::VideoMode&) {
    return makeWebcamInput(config);
}

} // namespace

std::unique_ptr<scanout::VideoInput> makeWebcamInput(const ChannelConfig& config, std::shared_ptr<capture::V4l2Io> io) {
    scanout::WebcamInputOptions options = config.webcam;
    if (!config.audio) options.audioDevice.clear();
    const scanout::VideoMode mode = config.videoMode();
    return capture::createWebcamInput(std::move(options),
                                      capture::WebcamChannelMode{mode.width, mode.height, mode.rate, mode.interlaced},
                                      std::move(io));
}

const InputFamily& webcamInputFamily() {
    static const InputFamily family{
        .source = "webcam",
        .key = "webcam",
        .read = read,
        .write = write,
        .check = check,
        .make = make,
    };
    return family;
}

} // namespace qn::channel
