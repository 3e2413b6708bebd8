#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qn::scanout {

// Where a clock reads the time and sleeps; tests substitute their own.
class TimeSource {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~TimeSource() = default;
    virtual TimePoint now() = 0;
    // Returns once `due` has come.
    virtual void sleepUntil(TimePoint due) = 0;
};

// The monotonic clock with absolute-deadline sleeps.
TimeSource& steadyTimeSource();

// Paces a loop at a rational frame rate. Due times come from the start time
// and the frame count in exact integer arithmetic, never from summed durations.
class FrameClock {
public:
    using TimePoint = TimeSource::TimePoint;

    // A rate with a numerator or denominator of 0 or below paces at 25/1.
    FrameClock(std::int32_t numerator, std::int32_t denominator, TimeSource& time = steadyTimeSource());

    std::int64_t frameDuration() const; // nanoseconds, truncated
    void restart();
    void sleepUntil(TimePoint due);
    // Waits for the next frame's due time; returns the frames skipped.
    std::int64_t waitNextFrame();

    std::int64_t count() const { return count_; }
    std::chrono::nanoseconds lateness() const { return lateness_; }
    TimePoint start() const { return start_; }
    std::int32_t numerator() const { return numerator_; }
    std::int32_t denominator() const { return denominator_; }

private:
    TimePoint dueTime(std::int64_t frame) const;

    std::int32_t numerator_;
    std::int32_t denominator_;
    TimeSource* time_;
    TimePoint start_;
    std::int64_t count_ = 0;
    std::chrono::nanoseconds lateness_{0};
};

// Adds up the CPU time of a component's threads, those that ended included.
class ThreadCpuTime {
public:
    ThreadCpuTime();
    ~ThreadCpuTime();
    ThreadCpuTime(const ThreadCpuTime&) = delete;
    ThreadCpuTime& operator=(const ThreadCpuTime&) = delete;

    // Each worker calls this first thing, on itself.
    void addCurrentThread();
    double seconds() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// CPU seconds (user and system) of the calling thread.
double currentThreadCpuSeconds();

} // namespace qn::scanout
