// Borderless output window, shown from the frame surface by a presenter.

#include <qn/channel/OutputFamily.h>

#include <qn/channel/WindowOutputX11.h>

#include "../../JsonRead.h"

namespace qn::channel {
namespace {

using namespace detail;

bool read(const web::Json& body, OutputConfig& out, std::string& /*error*/) {
    auto& window = out.window;
    // Positions may be negative, which a desktop with a monitor left of or above the origin needs.
    // Sizes start at 0.
    readClamped(body, "x", window.x, -32000, 32000);
    readClamped(body, "y", window.y, -32000, 32000);
    readClamped(body, "width", window.width, 0, 16384);
    readClamped(body, "height", window.height, 0, 16384);
    readBool(body, "topmost", window.topmost);
    readBool(body, "hideCursor", window.hideCursor);
    readBool(body, "movable", window.movable);
    readText(body, "background", window.background);
    return true;
}

void write(const OutputConfig& output, web::Json& json) {
    const auto& window = output.window;
    json["x"] = window.x;
    json["y"] = window.y;
    json["width"] = window.width;
    json["height"] = window.height;
    json["topmost"] = window.topmost;
    json["hideCursor"] = window.hideCursor;
    json["movable"] = window.movable;
    json["background"] = window.background;
}

// These are the same eight keys that read accepts, so no window setting is left out of live
// changes. Keep the two in step when adding one.
constexpr std::string_view liveKeys[] = {"x", "y", "width", "height", "topmost", "hideCursor", "movable",
                                         "background"};

// Hands over the whole window block rather than the single key that changed. An output that is not
// a WindowOutput is left alone.
void applyLive(scanout::VideoOutput& output, const OutputConfig& config) {
    if (auto* window = dynamic_cast<WindowOutput*>(&output)) window->setOptions(config.window);
}

// Written out instead of using makeOutputFrom, because that helper drops the GPU context and this
// window takes it along with its settings.
std::unique_ptr<scanout::VideoOutput> make(const OutputConfig& config,
                                           const std::shared_ptr<capture::GpuContext>& gpu) {
    return std::make_unique<X11WindowOutput>(config.window, gpu);
}

} // namespace

const OutputFamily& windowOutputFamily() {
    static const OutputFamily family{
        .type = "window",
        .read = read,
        .write = write,
        .liveKeys = liveKeys,
        .applyLive = applyLive,
        .make = make,
    };
    return family;
}

} // namespace qn::channel
