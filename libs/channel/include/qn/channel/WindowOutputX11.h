#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <qn/channel/WindowOutput.h>
#include <qn/scanout/VideoMode.h>

namespace qn::capture {
class GpuContext;
class WindowPresenter;
} // namespace qn::capture

namespace qn::channel {

// "#RRGGBB" as red, green and blue in 0..1; black for every other text.
void backgroundColour(const std::string& text, float rgb[3]);

// The output window on an X display: a borderless window that is never
// focused, drawn by a presenter of its own, to which the render thread hands
// each picture. The window lives on a thread of its own with its own
// connection; other threads change it only by posting messages to that thread.
class X11WindowOutput final : public WindowOutput {
public:
    X11WindowOutput(Options options, std::shared_ptr<capture::GpuContext> gpu);
    ~X11WindowOutput() override;

    bool start(const scanout::VideoMode& mode) override;
    void stop() override;
    scanout::OutputStatus status() const override;
    bool present(capture::FrameSurface& surface, int field) override;
    void setOptions(const Options& options) override;

    Options options() const;
    // The X window id while the window exists, else 0.
    std::uint32_t windowId() const { return window_.load(); }

private:
    struct Connection;
    void windowThread(std::promise<std::uint32_t> handle);
    void applyOptions();
    // Posts one of the window thread's own messages; nothing without a window.
    void post(int message);
    void fail(const std::string& message);

    const std::shared_ptr<capture::GpuContext> gpu_;

    mutable std::mutex lock_;
    Options options_;
    scanout::VideoMode mode_;
    std::shared_ptr<capture::WindowPresenter> presenter_;
    std::int32_t state_ = scanout::OutputStopped;
    std::string message_;

    std::thread thread_;
    std::atomic<std::uint32_t> window_{0};
    // The window thread's connection, for posting; cleared before it closes.
    std::mutex postLock_;
    Connection* connection_ = nullptr;

    std::atomic<std::int64_t> framesOut_{0};
    std::atomic<std::int64_t> framesDropped_{0};
};

} // namespace qn::channel
