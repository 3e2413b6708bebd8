#pragma once

#include <memory>
#include <string>

#include <qn/scanout/InputOptions.h>

namespace qn::capture {

class GpuContext;
class FrameSurface;

// A desktop window or display shown in a surface, captured on a thread of its
// own that follows the target as it comes and goes.
class WindowCapture {
public:
    virtual ~WindowCapture() = default; // stops and joins the capture thread
    virtual std::string status() const = 0;
    virtual bool isCapturing() const = 0;
};

// Null (with an error logged) when the desktop offers no capture.
std::unique_ptr<WindowCapture> createWindowCapture(std::shared_ptr<GpuContext> gpu,
                                                   std::shared_ptr<FrameSurface> surface,
                                                   scanout::WindowCaptureSettings settings);
std::unique_ptr<WindowCapture> createDisplayCapture(std::shared_ptr<GpuContext> gpu,
                                                    std::shared_ptr<FrameSurface> surface,
                                                    scanout::DisplayCaptureSettings settings);

} // namespace qn::capture
