// Local sound device. The output lives in libs/scanout; this is what the
// channel needs to configure, make and live-update one.

#include <qn/channel/OutputFamily.h>

#include <qn/scanout/AudioDeviceOutput.h>
#include <qn/scanout/OutputControls.h>

#include "../../JsonRead.h"
#include "../OutputFromSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, OutputConfig& out, std::string& /*error*/) {
    readText(body, "device", out.audio.device);
    readClamped(body, "volume", out.audio.volume, 0.0, 1.0);
    return true;
}

void write(const OutputConfig& output, web::Json& json) {
    json["device"] = output.audio.device;
    json["volume"] = output.audio.volume;
}

constexpr std::string_view liveKeys[] = {"volume"};

// The gain is stored atomically by the output; it reaches the device while it plays.
void applyLive(scanout::VideoOutput& output, const OutputConfig& config) {
    if (auto* volume = dynamic_cast<scanout::VolumeControl*>(&output)) volume->setVolume(config.audio.volume);
}

} // namespace

const OutputFamily& audioOutputFamily() {
    static const OutputFamily family{
        .type = "audio",
        .picture = false,
        .read = read,
        .write = write,
        .liveKeys = liveKeys,
        .applyLive = applyLive,
        .make = makeOutputFrom<scanout::AudioDeviceOutput, &OutputConfig::audio>,
    };
    return family;
}

} // namespace qn::channel
