#include <qn/capture/FrameSync.h>

#include <algorithm>
#include <cmath>

#include <qn/capture/FrameSurface.h>

#include "RowPool.h"

namespace qn::capture {
namespace {

constexpr int kMaxSlots = 6;
constexpr int kMaxDepth = 3;
constexpr auto kDepthHold = std::chrono::seconds(60);

double perSecond(scanout::FrameRate rate) {
    return rate.den > 0 ? static_cast<double>(rate.num) / rate.den : 0.0;
}

// Six frame durations at the constructed rate (at least 1 fps), but never under 0.3 s.
std::chrono::nanoseconds lossWindow(scanout::FrameRate rate) {
    const double fps = std::max(1.0, perSecond(rate));
    const auto six = std::chrono::nanoseconds(static_cast<std::int64_t>(6.0 * 1e9 / fps));
    return std::max<std::chrono::nanoseconds>(six, std::chrono::milliseconds(300));
}

// The bytes one row of the plane needs; UYVY rows hold whole pairs.
std::int64_t rowBytes(const scanout::InputVideoFrame& frame) {
    if (frame.format == scanout::PixelFormat::UYVY || frame.format == scanout::PixelFormat::UYVA)
        return (static_cast<std::int64_t>(frame.width) + 1) / 2 * 4;
    return static_cast<std::int64_t>(frame.width) * 4;
}

} // namespace

int FrameSync::workerCount(unsigned hardwareThreads) {
    return std::clamp(static_cast<int>(hardwareThreads / 4), 1, 4);
}

FrameSync::FrameSync(int width, int height, scanout::FitMode fit, scanout::FrameRate rate, bool interlaced,
                     scanout::TimeSource& time, unsigned hardwareThreads)
    : width_(std::max(0, width)), height_(std::max(0, height)), fit_(fit), time_(time),
      lossWindow_(lossWindow(rate)), rate_(rate), interlacedOut_(interlaced) {
    workers_ = workerCount(hardwareThreads ? hardwareThreads : std::max(1u, std::thread::hardware_concurrency()));
    pool_ = std::make_unique<RowPool>(static_cast<unsigned>(workers_) + 1);
    slots_.reserve(kMaxSlots);
    depthChanged_ = time_.now();
}

FrameSync::~FrameSync() = default;

void FrameSync::push(const scanout::InputVideoFrame& frame) {
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return;
    // A short stride or buffer would make the conversion read past the producer's pixels.
    if (frame.stride < rowBytes(frame) ||
        frame.size < scanout::inputFrameSize(frame.format, frame.width, frame.height, frame.stride))
        return;
    if (width_ <= 0 || height_ <= 0) return;

    const Clock::time_point start = time_.now();
    lastWidth_.exchange(frame.width);
    lastHeight_.exchange(frame.height);

    std::uint8_t* dst = nullptr;
    int slot = -1;
    {
        std::lock_guard lock(mutex_);
        const std::optional<int> taken = takeSlot(frame);
        if (!taken) return;
        slot = *taken;
        slots_[slot].pixels.resize(static_cast<std::size_t>(width_) * height_ * 4);
        dst = slots_[slot].pixels.data();
    }
    convert(frame, dst);
    std::lock_guard lock(mutex_);
    queueSlot(slot, start);
}

std::optional<int> FrameSync::takeSlot(const scanout::InputVideoFrame& frame) {
    const double out = perSecond(rate_);
    const double in = perSecond(frame.rate);
    const bool fieldRate = interlacedOut_ && !frame.interlaced && std::abs(in - 2 * out) <= 0.002 * 2 * out;
    const double target = fieldRate ? 2 * out : out;
    const bool match = std::abs(in - target) <= 0.002 * target;
    inputInterlaced_ = frame.interlaced;
    if (match != ratesMatch_ || fieldRate != fieldRate_) {
        ratesMatch_ = match;
        fieldRate_ = fieldRate;
        depth_ = 1;
        primed_ = false;
    }

    if (!free_.empty()) {
        const int slot = free_.back();
        free_.pop_back();
        return slot;
    }
    if (static_cast<int>(slots_.size()) < kMaxSlots) {
        slots_.emplace_back();
        return static_cast<int>(slots_.size()) - 1;
    }
    if (!ready_.empty()) {
        const int slot = ready_.front();
        ready_.pop_front();
        ++dropped_;
        return slot;
    }
    return std::nullopt;
}

void FrameSync::queueSlot(int slot, Clock::time_point pushStart) {
    ready_.push_back(slot);
    const std::size_t limit = ratesMatch_ ? static_cast<std::size_t>(depth_ + 1) : 1;
    while (ready_.size() > limit) {
        free_.push_back(ready_.front());
        ready_.pop_front();
        if (ratesMatch_) ++dropped_;
    }

    const Clock::time_point now = time_.now();
    if (!lastPush_) windowStart_ = now;
    lastPush_ = now;
    convertMs_ = 0.9 * convertMs_ + 0.1 * std::chrono::duration<double, std::milli>(now - pushStart).count();
    ++windowFrames_;
    const auto elapsed = std::chrono::duration<double>(now - windowStart_).count();
    if (elapsed >= 1.0) {
        fps_ = static_cast<double>(windowFrames_) / elapsed;
        windowStart_ = now;
        windowFrames_ = 0;
    }
}

bool FrameSync::pick(FrameSurface& surface, bool secondField) {
    const Clock::time_point now = time_.now();
    int slot = -1;
    {
        std::lock_guard lock(mutex_);
        if (secondField && !fieldRate_) return false;
        if (ready_.empty()) {
            if (primed_) {
                primed_ = false;
                if (ratesMatch_) {
                    ++repeated_;
                    depth_ = std::min(depth_ + 1, kMaxDepth);
                    depthChanged_ = now;
                }
            }
            if (holdLastFrame || cleared_ || !lastPush_ || now - *lastPush_ <= lossWindow_) return false;
            cleared_ = true;
        } else {
            if (!primed_) {
                if (ratesMatch_ && static_cast<int>(ready_.size()) < depth_) {
                    ++repeated_;
                    return false;
                }
                primed_ = true;
            }
            if (depth_ > 1 && now - depthChanged_ > kDepthHold) {
                --depth_;
                depthChanged_ = now;
            }
            slot = ready_.front();
            ready_.pop_front();
            cleared_ = false;
        }
    }
    if (slot < 0) {
        surface.clear();
        return true;
    }
    surface.writePixels(slots_[slot].pixels.data(), width_, height_, static_cast<std::size_t>(width_) * 4);
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
    return true;
}

void FrameSync::setFrameRate(scanout::FrameRate rate, bool interlaced) {
    std::lock_guard lock(mutex_);
    rate_ = rate;
    interlacedOut_ = interlaced;
}

scanout::FitMode FrameSync::effectiveFit() const {
    if (!nearSizeUnscaled || fit_ != scanout::FitMode::Stretch) return fit_;
    const int w = lastWidth_.load();
    const int h = lastHeight_.load();
    if (w <= 0 || h <= 0 || w > width_ || h > height_) return fit_;
    if (width_ - w > 3 || height_ - h > 1 || (w == width_ && h == height_)) return fit_;
    return scanout::FitMode::None;
}

FrameSync::Rect FrameSync::pictureRect() const {
    if (effectiveFit() == scanout::FitMode::None && fit_ != scanout::FitMode::None) {
        const int w = lastWidth_.load();
        const int h = lastHeight_.load();
        return {(width_ - w) / 2, (height_ - h) / 2, w, h};
    }
    return {0, 0, width_, height_};
}

FrameSync::Stats FrameSync::stats() const {
    const Clock::time_point now = time_.now();
    std::lock_guard lock(mutex_);
    Stats s;
    s.repeated = repeated_;
    s.dropped = dropped_;
    s.queued = static_cast<int>(ready_.size());
    s.fps = lastPush_ && now - *lastPush_ <= lossWindow_ ? fps_ : 0.0;
    s.convertMs = convertMs_;
    s.interlaced = inputInterlaced_;
    return s;
}

} // namespace qn::capture
