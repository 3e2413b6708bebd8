// SDI input on a DeckLink card. The card driver layer is not in this build: a
// channel with this source does not start ("input is not available in this build").

#include <qn/channel/InputFamily.h>

#include "../../JsonRead.h"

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
    if (isSource) config.inputFit = parseStretchMode(body.getString("fit", ""), config.inputFit);
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& sdi = config.sdiInput;
    return web::Json{{"device", sdi.device},
                     {"persistentId", sdi.persistentId},
                     {"format", sdi.format},
                     {"fit", stretchModeName(config.inputFit)}};
}

} // namespace

const InputFamily& sdiInputFamily() {
    static const InputFamily family{
        .source = "sdi",
        .key = "sdiInput",
        .read = read,
        .write = write,
    };
    return family;
}

} // namespace qn::channel
