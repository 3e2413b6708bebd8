// Capture of a whole display, painted into the program surface by the channel's capture part.

#include <qn/channel/InputFamily.h>

#include "../../JsonRead.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, ChannelConfig& config, bool, std::string&) {
    auto& display = config.display;
    readText(body, "monitor", display.monitor);
    if (display.monitor.empty()) display.monitor = "primary";
    display.fit = parseStretchMode(body.getString("fit", ""), display.fit);
    readBool(body, "cursor", display.cursor);
    return true;
}

web::Json write(const ChannelConfig& config) {
    const auto& display = config.display;
    return web::Json{{"monitor", display.monitor}, {"fit", stretchModeName(display.fit)}, {"cursor", display.cursor}};
}

} // namespace

const InputFamily& displayCaptureFamily() {
    static const InputFamily family{
        .source = "display",
        .key = "display",
        .capture = true,
        .read = read,
        .write = write,
    };
    return family;
}

} // namespace qn::channel
