#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qn/capture/GpuContext.h>

namespace qn::capture {

class FrameSurface;

// The native window a presenter draws into: an X window id here.
using WindowHandle = std::uint32_t;

// Shows a surface's output picture in a window: the picture is fitted into a
// picture area, the window shows the part of the area from (cropX, cropY)
// on, and bars and transparency show the background or a checkerboard.
// Geometry, background and visibility may be set on any thread. present is
// called by the render thread and only hands the picture over: the presenter
// draws and shows it on a thread of its own and never holds the caller.
class WindowPresenter {
public:
    virtual ~WindowPresenter() = default;

    virtual void setGeometry(int areaWidth, int areaHeight, int cropX, int cropY, int windowWidth,
                             int windowHeight) = 0;
    // Returns the previous value.
    virtual bool setVisible(bool visible) = 0;
    virtual bool isVisible() const = 0;
    // Goes up with every change of geometry or visibility and every setBackground.
    virtual std::uint64_t changeCount() const = 0;
    // Colour in 0..1.
    virtual void setBackground(float r, float g, float b, bool checkerboard) = 0;
    // Field below 0: the whole frame. False when the picture is dropped:
    // hidden, no usable geometry, the window gone, or the presenter still
    // busy with an earlier picture.
    virtual bool present(FrameSurface& surface, int field) = 0;
};

// Null with *error set: "no GPU or window" when the context is not this
// build's or the window is 0 or unknown to the display.
std::shared_ptr<WindowPresenter> createWindowPresenter(std::shared_ptr<GpuContext> context, WindowHandle window,
                                                       std::string* error = nullptr);

} // namespace qn::capture
