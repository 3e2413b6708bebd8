#pragma once

// What the audio device tests need of a PulseAudio server: the server itself
// (the one of the test run, or a private one when none is reachable), null
// sinks with descriptions, a recording of a sink's monitor through parec and
// a tone fed like the channel feeds its outputs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include <qn/scanout/VideoOutput.h>

namespace qn::scanout::test {

// Reachable server for this process; false when none can be had.
bool ensurePulseServer();
// Stops the private server, if this process started one.
void stopPrivatePulseServer();

// pactl with these arguments; true when it succeeded, its standard output in `out`.
bool pactl(const std::vector<std::string>& arguments, std::string* out = nullptr);
std::string defaultSink();

// A null sink of a unique name, unloaded on destruction.
class NullSink {
public:
    explicit NullSink(std::string description, std::string name = {});
    ~NullSink();
    NullSink(const NullSink&) = delete;
    NullSink& operator=(const NullSink&) = delete;
    bool loaded() const { return module_ >= 0; }
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }
    bool load();
    bool unload();

private:
    std::string name_;
    std::string description_;
    int module_ = -1;
};

// parec on a sink's monitor, float 48 kHz stereo, interleaved, collected until stop.
class MonitorRecorder {
public:
    explicit MonitorRecorder(const std::string& sinkName);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder&) = delete;
    MonitorRecorder& operator=(const MonitorRecorder&) = delete;
    // True once `frames` frames came in, false at the time-out.
    bool waitFrames(std::size_t frames, std::chrono::milliseconds timeout);
    // True once a frame louder than `level` came in after frame `from`.
    bool waitSound(float level, std::chrono::milliseconds timeout, std::size_t from = 0);
    std::size_t frames() const;
    std::vector<float> left() const;
    void stop();

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::vector<float> samples_;
};

// Sends a sine tone in 20 ms blocks (a 50 Hz channel) from a thread of its
// own, paced by the steady clock. `beforeBlock`, when set, runs before each
// block on that thread with the block's index.
class ToneFeeder {
public:
    ToneFeeder(VideoOutput& output, double hz, float amplitude);
    ~ToneFeeder();
    void setFrequency(double hz) { hz_ = hz; }
    std::function<void(std::uint64_t)> beforeBlock;
    void start();
    void stop();
    std::uint64_t blocks() const { return blocks_; }

private:
    VideoOutput& output_;
    std::atomic<double> hz_;
    float amplitude_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> blocks_{0};
    std::thread thread_;
};

// Root mean square of samples [from, from + count).
double rms(const std::vector<float>& samples, std::size_t from, std::size_t count);
// Upward zero crossings per second over [from, from + count) at 48 kHz.
double crossingsHz(const std::vector<float>& samples, std::size_t from, std::size_t count);
// Index of the first sample above `level`, or samples.size().
std::size_t firstAbove(const std::vector<float>& samples, float level, std::size_t from = 0);
double toDb(double ratio);

// Times a log entry with exactly this message was kept.
int logCount(const std::string& message);

} // namespace qn::scanout::test
