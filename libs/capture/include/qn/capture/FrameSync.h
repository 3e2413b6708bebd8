#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <qn/scanout/FrameClock.h>
#include <qn/scanout/FrameRate.h>
#include <qn/scanout/FrameView.h>
#include <qn/scanout/VideoInput.h>

namespace qn::capture {

class FrameSurface;
class RowPool;

// Sits between an input that delivers frames on its own thread at its own
// rate and the render thread that draws at the output's rate. Each pushed
// frame is converted at once into an output-sized premultiplied BGRA buffer
// and queued; each pick puts the frame that is due on the surface. With
// matching rates a small queue (1 to 3 frames) absorbs jitter; otherwise the
// newest frame wins.
class FrameSync {
public:
    struct Stats {
        std::uint64_t repeated = 0;
        std::uint64_t dropped = 0;
        int queued = 0;
        double fps = 0.0; // 0 once no frame came within the signal-loss window
        double convertMs = 0.0;
        bool interlaced = false;
    };

    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
        bool operator==(const Rect&) const = default;
    };

    // hardwareThreads 0: the machine's.
    FrameSync(int width, int height, scanout::FitMode fit, scanout::FrameRate rate, bool interlaced,
              scanout::TimeSource& time = scanout::steadyTimeSource(), unsigned hardwareThreads = 0);
    ~FrameSync();
    FrameSync(const FrameSync&) = delete;
    FrameSync& operator=(const FrameSync&) = delete;

    // Set right after construction, before the first frame.
    bool nearSizeUnscaled = false;
    bool holdLastFrame = false;

    // On the input's thread, one pushing thread at a time.
    void push(const scanout::InputVideoFrame& frame);
    // On the render thread, once per frame (and per field of an interlaced
    // output); true when the surface got a new picture or was cleared.
    bool pick(FrameSurface& surface, bool secondField);
    // Takes effect with the next push.
    void setFrameRate(scanout::FrameRate rate, bool interlaced);
    Rect pictureRect() const;
    Stats stats() const;

    // Conversion workers besides the pushing thread: hardware threads / 4, 1..4.
    static int workerCount(unsigned hardwareThreads);
    int workers() const { return workers_; }

private:
    using Clock = std::chrono::steady_clock;

    struct Slot {
        std::vector<std::uint8_t> pixels;
    };

    // Under mutex_.
    std::optional<int> takeSlot(const scanout::InputVideoFrame& frame);
    void queueSlot(int slot, Clock::time_point pushStart);

    scanout::FitMode effectiveFit() const;
    void convert(const scanout::InputVideoFrame& frame, std::uint8_t* dst);

    const int width_;
    const int height_;
    const scanout::FitMode fit_;
    scanout::TimeSource& time_;
    const std::chrono::nanoseconds lossWindow_;
    int workers_ = 0;
    std::unique_ptr<RowPool> pool_;

    std::atomic<int> lastWidth_{0};
    std::atomic<int> lastHeight_{0};

    mutable std::mutex mutex_;
    scanout::FrameRate rate_;
    bool interlacedOut_;
    std::vector<Slot> slots_;
    std::vector<int> free_;
    std::deque<int> ready_;
    bool ratesMatch_ = false;
    bool fieldRate_ = false;
    bool inputInterlaced_ = false;
    int depth_ = 1;
    Clock::time_point depthChanged_{};
    bool primed_ = false;
    bool cleared_ = true;
    std::optional<Clock::time_point> lastPush_;
    std::uint64_t repeated_ = 0;
    std::uint64_t dropped_ = 0;
    double fps_ = 0.0;
    double convertMs_ = 0.0;
    std::int64_t windowFrames_ = 0;
    Clock::time_point windowStart_{};

    // Conversion scratch, used by the pushing thread only.
    std::vector<std::uint8_t> scratch_;
    std::vector<int> columnIndex_;
    std::vector<int> columnWeight_;
};

} // namespace qn::capture
