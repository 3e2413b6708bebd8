// Capture of one window, painted into the program surface by the channel's capture part.

#include <qn/channel/InputFamily.h>

#include "../../JsonRead.h"

namespace qn::channel {
namespace {

using namespace detail;

std::string alphaModeName(AlphaMode alpha) {
    switch (alpha) {
    case AlphaMode::Keep: return "keep";
    case AlphaMode::Opaque: return "opaque";
    default: return "auto";
    }
}

bool read(const web::Json& body, ChannelConfig& config, bool, std::string&) {
    auto& window = config.window;
    readText(body, "title", window.title);
    readText(body, "process", window.process);
    readBool(body, "clientOnly", window.clientOnly);
    window.fit = parseStretchMode(body.getString("fit", ""), window.fit);
    const std::string alpha = body.getString("alpha", "");
    if (alpha == "auto")
        window.alpha = AlphaMode::Auto;
    else if (alpha == "keep")
        window.alpha = AlphaMode::Keep;
    else if (alpha == "opaque")
        window.alpha = AlphaMode::Opaque;
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& window = config.window;
    return web::Json{{"title", window.title},
                     {"process", window.process},
                     {"clientOnly", window.clientOnly},
                     {"fit", stretchModeName(window.fit)},
                     {"alpha", alphaModeName(window.alpha)}};
}

} // namespace

const InputFamily& windowCaptureFamily() {
    static const InputFamily family{
        .source = "window",
        .key = "window",
        .capture = true,
        .read = read,
        .write = write,
    };
    return family;
}

} // namespace qn::channel
