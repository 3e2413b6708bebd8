// SDI input on a DeckLink card. The input lives in libs/scanout; this is what
// the channel needs to configure and make one.

#include <qn/channel/InputFamily.h>

#include <qn/scanout/DeckLinkInput.h>

#include "../../JsonRead.h"
#include "../LiveInputSettings.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, ChannelConfig& config, bool isSource, std::string& error) {
    auto& sdi = config.sdiInput;
    readInt(body, "device", sdi.device);
    readInt(body, "persistentId", sdi.persistentId);
    readText(body, "format", sdi.format);
    if (sdi.format != "auto" && !scanout::findVideoMode(sdi.format)) {
        error = "unknown SDI input format '" + sdi.format + "'";
        return false;
    }
    readInputFit(body, config, isSource);
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& sdi = config.sdiInput;
    return withInputFit(web::Json{{"device", sdi.device},
                                   {"persistentId", sdi.persistentId},
                                   {"format", sdi.format}},
                        config);
}

std::unique_ptr<scanout::VideoInput> make(const ChannelConfig& config, const scanout::VideoMode& mode) {
    scanout::DeckLinkInput::Options options = config.sdiInput;
    // Detection opens in the channel's own mode while it waits for the signal.
    if (mode.name != "custom") options.fallbackFormat = mode.name;
    options.audio = config.audio;
    return std::make_unique<scanout::DeckLinkInput>(options);
}

} // namespace

const InputFamily& sdiInputFamily() {
    static const InputFamily family{
        .source = "sdi",
        .key = "sdiInput",
        .read = read,
        .write = write,
        .make = make,
    };
    return family;
}

} // namespace qn::channel
