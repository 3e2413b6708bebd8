#pragma once

#include <qn/capture/CaptureTargets.h>
#include <qn/capture/WindowCapture.h>

#include "XcbProperties.h"
#include "XcbShmImage.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qn::capture {

// Captures over X: a window through Composite, a display as its monitor's part
// of the root, each grab one shared-memory image request. X has no
// frame-arrived event, so the thread grabs at a pace of its own.
class XcbWindowCapture final : public WindowCapture {
public:
    XcbWindowCapture(std::shared_ptr<GpuContext> gpu, std::shared_ptr<FrameSurface> surface,
                     scanout::WindowCaptureSettings settings);
    XcbWindowCapture(std::shared_ptr<GpuContext> gpu, std::shared_ptr<FrameSurface> surface,
                     scanout::DisplayCaptureSettings settings);
    ~XcbWindowCapture() override;

    std::string status() const override;
    bool isCapturing() const override { return capturing_.load(); }

private:
    void start();
    void run();
    void windowLoop(xcb_connection_t* c);
    void displayLoop(xcb_connection_t* c);
    // Grabs window frames until the window is gone or the capture stops; false when stopping.
    bool captureWindow(xcb_connection_t* c, WindowId window, const std::string& description);
    bool captureDisplay(xcb_connection_t* c, const DisplayInfo& display);
    void deliver(const x11::ShmImage& image, int width, int height, scanout::FitMode fit);
    void drawCursor(xcb_connection_t* c, x11::ShmImage& image, const DisplayInfo& display);
    void setStatus(const std::string& text);
    bool waitFor(std::chrono::milliseconds time);
    bool waitUntil(std::chrono::steady_clock::time_point when);
    std::chrono::nanoseconds grabPeriod() const;

    std::shared_ptr<GpuContext> gpu_;
    std::shared_ptr<FrameSurface> surface_;
    scanout::WindowCaptureSettings windowSettings_;
    scanout::DisplayCaptureSettings displaySettings_;
    bool isDisplay_ = false;

    std::atomic<bool> keepAlpha_{false};
    std::atomic<bool> capturing_{false};
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::string statusText_ = "starting";
    std::thread thread_;
};

} // namespace qn::capture
