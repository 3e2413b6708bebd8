#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <qn/channel/WindowOutputOptions.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::capture {
class FrameSurface;
}

namespace qn::channel {

// What the channel needs of an output window: it is shown from the frame
// surface on every tick rather than fed converted pictures.
class WindowOutput : public scanout::VideoOutput {
public:
    using Options = WindowOutputOptions;

    std::string_view type() const override { return "window"; }
    bool wantsVideo() const override { return false; }

    // Draws the surface's output picture (field -1: the whole frame).
    virtual bool present(capture::FrameSurface& surface, int field) = 0;
    // Position, size, colour and flags, applied while the window runs.
    virtual void setOptions(const Options& options) = 0;

    // Called on the window's thread after it was dragged to (x, y).
    std::function<void(std::int32_t x, std::int32_t y)> onMoved;
};

} // namespace qn::channel
