#pragma once

// Outputs and a time source of the tests' own: they record what the channel
// hands them, so the tests can check pictures, sound and clocking.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qn/scanout/FrameClock.h>
#include <qn/scanout/OutputControls.h>
#include <qn/scanout/VideoInput.h>
#include <qn/scanout/VideoMode.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::test {

// Time that moves only when the loop sleeps (or a test pushes it).
class ManualTime : public scanout::TimeSource {
public:
    TimePoint now() override { return now_.load(); }
    void sleepUntil(TimePoint due) override {
        TimePoint current = now_.load();
        while (due > current && !now_.compare_exchange_weak(current, due)) {
        }
    }
    void advance(std::chrono::nanoseconds by) { now_.store(now_.load() + by); }

private:
    std::atomic<TimePoint> now_{TimePoint{} + std::chrono::hours(1)};
};

struct ReceivedFrame {
    std::uint64_t frameNumber = 0;
    scanout::PixelFormat format = scanout::PixelFormat::BGRA;
    int width = 0;
    int height = 0;
    std::uint32_t firstPixel = 0;
};

struct ReceivedAudio {
    std::int32_t samples = 0;
    std::uint64_t tickIndex = 0;
    bool silent = true;
};

class FakeOutput : public scanout::VideoOutput, public scanout::VolumeControl {
public:
    explicit FakeOutput(std::string type = "ndi") : type_(std::move(type)) {}
    ~FakeOutput() override {
        FakeOutput::stop();
        if (onDestroy) onDestroy();
    }

    // Settings, written before the output is handed to the channel.
    scanout::FrameFormat format{scanout::PixelFormat::UYVY, false, false, 0.0f};
    bool video = true;
    std::atomic<bool> idle{false};
    int failStarts = 0; // the first starts that fail
    int throwOnFrame = 0; // sendVideo throws on this picture (counted from 1), once
    std::function<void(const scanout::FrameView&)> onVideo;
    std::function<void(const scanout::AudioBlock&)> onAudio;
    std::function<void()> onStop;
    std::function<void()> onDestroy;

    std::string_view type() const override { return type_; }
    bool start(const scanout::VideoMode& mode) override {
        std::lock_guard lock(mutex_);
        startModes_.push_back(mode);
        if (failStarts > 0) {
            --failStarts;
            status_.state = scanout::OutputError;
            status_.message = "device missing";
            return false;
        }
        status_.state = scanout::OutputRunning;
        status_.message.clear();
        return true;
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            if (status_.state == scanout::OutputRunning) status_.state = scanout::OutputStopped;
            ++stops_;
        }
        if (onStop) onStop();
    }
    scanout::FrameFormat frameFormat() const override { return format; }
    bool wantsVideo() const override { return video; }
    bool isIdle() const override { return idle.load(); }
    void sendVideo(const scanout::FrameView& view) override {
        if (throwOnFrame > 0 && videoCalls_.fetch_add(1) + 1 == throwOnFrame) throw std::runtime_error("encoder exploded");
        ReceivedFrame frame{view.frameNumber, view.format, view.width, view.height, 0};
        if (view.data && view.size >= 4)
            frame.firstPixel = std::uint32_t(view.data[0]) | std::uint32_t(view.data[1]) << 8 |
                               std::uint32_t(view.data[2]) << 16 | std::uint32_t(view.data[3]) << 24;
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            ++status_.framesOut;
        }
        if (onVideo) onVideo(view);
    }
    void sendAudio(const scanout::AudioBlock& block) override {
        ReceivedAudio audio{block.samplesPerChannel, block.tickIndex, true};
        for (int c = 0; c < block.channelCount; ++c)
            for (int k = 0; k < block.samplesPerChannel; ++k)
                if (block.channels[c][k] != 0.0f) audio.silent = false;
        {
            std::lock_guard lock(mutex_);
            audio_.push_back(audio);
        }
        if (onAudio) onAudio(block);
    }
    scanout::OutputStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void setVolume(float volume) override { volume_.store(volume); }

    std::size_t frameCount() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    std::size_t audioCount() const {
        std::lock_guard lock(mutex_);
        return audio_.size();
    }
    std::vector<ReceivedFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<ReceivedAudio> audio() const {
        std::lock_guard lock(mutex_);
        return audio_;
    }
    std::vector<scanout::VideoMode> startModes() const {
        std::lock_guard lock(mutex_);
        return startModes_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }
    float volume() const { return volume_.load(); }

protected:
    std::string type_;
    mutable std::mutex mutex_;
    scanout::OutputStatus status_;
    std::vector<ReceivedFrame> frames_;
    std::vector<ReceivedAudio> audio_;
    std::vector<scanout::VideoMode> startModes_;
    int stops_ = 0;
    std::atomic<float> volume_{1.0f};
    std::atomic<int> videoCalls_{0};
};

// An input that starts and never delivers, for channels that need no page.
class IdleInput : public scanout::VideoInput {
public:
    std::string_view type() const override { return "ndi"; }
    bool start(scanout::InputVideoCallback, scanout::InputAudioCallback) override { return true; }
    void stop() override {}
    scanout::InputStatus status() const override { return {}; }
};

// A device that paces the channel: a timer thread of its own "completes" a
// frame every period while the output runs; waitReady waits for it.
class ClockOutput : public FakeOutput {
public:
    explicit ClockOutput(std::chrono::nanoseconds period, std::string type = "decklink")
        : FakeOutput(std::move(type)), period_(period) {}
    ~ClockOutput() override {
        ClockOutput::stop();
    }

    // Without completions waitReady runs out after its time.
    std::atomic<bool> completing{true};
    // When set, waitReady returns true at once (for manual time).
    bool instant = false;

    bool isClock() const override { return true; }
    bool start(const scanout::VideoMode& mode) override {
        stopTimer();
        const bool ok = FakeOutput::start(mode);
        if (ok && !instant) {
            timerRunning_ = true;
            timer_ = std::thread([this] { timerLoop(); });
        }
        return ok;
    }
    void stop() override {
        stopTimer();
        FakeOutput::stop();
    }
    bool waitReady(std::int32_t timeoutMs) override {
        waits_.fetch_add(1);
        if (instant) return completing.load();
        std::unique_lock lock(timerMutex_);
        const bool ready = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return completions_ > 0; });
        if (ready) --completions_;
        return ready;
    }
    // Makes the output fail while running.
    void fail() {
        std::lock_guard lock(mutex_);
        status_.state = scanout::OutputError;
        status_.message = "card gone";
    }
    int waits() const { return waits_.load(); }

private:
    void timerLoop() {
        auto due = std::chrono::steady_clock::now();
        while (true) {
            due += period_;
            std::unique_lock lock(timerMutex_);
            if (cv_.wait_until(lock, due, [&] { return !timerRunning_; })) return;
            if (completing.load()) {
                completions_ = 1; // a late loop does not get a burst of ticks
                cv_.notify_all();
            }
        }
    }
    void stopTimer() {
        {
            std::lock_guard lock(timerMutex_);
            timerRunning_ = false;
        }
        cv_.notify_all();
        if (timer_.joinable()) timer_.join();
    }

    std::chrono::nanoseconds period_;
    std::mutex timerMutex_;
    std::condition_variable cv_;
    bool timerRunning_ = false;
    int completions_ = 0;
    std::thread timer_;
    std::atomic<int> waits_{0};
};

} // namespace qn::test
