// Webcam with its microphone. The camera reader is not in this build: a
// channel with this source does not start ("input is not available in this build").

#include <qn/channel/InputFamily.h>

#include "../../JsonRead.h"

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
    if (isSource) config.inputFit = parseStretchMode(body.getString("fit", ""), config.inputFit);
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& cam = config.webcam;
    return web::Json{{"device", cam.device},
                     {"name", cam.name},
                     {"width", cam.width},
                     {"height", cam.height},
                     {"fps", cam.fps},
                     {"audioDevice", cam.audioDevice},
                     {"fit", stretchModeName(config.inputFit)}};
}

bool check(const ChannelConfig& config, std::string& error) {
    if (!config.webcam.device.empty() || !config.webcam.name.empty()) return true;
    error = "choose the camera";
    return false;
}

} // namespace

const InputFamily& webcamInputFamily() {
    static const InputFamily family{
        .source = "webcam",
        .key = "webcam",
        .read = read,
        .write = write,
        .check = check,
    };
    return family;
}

} // namespace qn::channel
