#include "qn/scanout/FrameClock.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <thread>

namespace qn::scanout {

namespace {

constexpr std::int64_t nsPerSecond = 1'000'000'000;

class SteadyTimeSource final : public TimeSource {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }

    void sleepUntil(TimePoint due) override {
        // libstdc++'s steady_clock is CLOCK_MONOTONIC, so its epoch matches.
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
        timespec ts{static_cast<time_t>(ns / nsPerSecond), static_cast<long>(ns % nsPerSecond)};
        for (;;) {
            const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            if (rc == 0) return;
            if (rc != EINTR) break;
        }
        // The timer could not be used: millisecond sleeps, at most a day each.
        for (;;) {
            const auto left = due - now();
            if (left <= std::chrono::nanoseconds::zero()) return;
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
            ms = std::min(ms, std::chrono::milliseconds(86'400'000));
            std::this_thread::sleep_for(ms);
        }
    }
};

double clockSeconds(clockid_t id) {
    timespec ts{};
    if (clock_gettime(id, &ts) != 0) return 0.0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

} // namespace

TimeSource& steadyTimeSource() {
    static SteadyTimeSource source;
    return source;
}

FrameClock::FrameClock(std::int32_t numerator, std::int32_t denominator, TimeSource& time)
    : numerator_(numerator > 0 && denominator > 0 ? numerator : 25),
      denominator_(numerator > 0 && denominator > 0 ? denominator : 1), time_(&time), start_(time.now()) {}

std::int64_t FrameClock::frameDuration() const {
    return static_cast<std::int64_t>(denominator_) * nsPerSecond / numerator_;
}

void FrameClock::restart() {
    start_ = time_->now();
    count_ = 0;
}

void FrameClock::sleepUntil(TimePoint due) {
    if (due - time_->now() < std::chrono::nanoseconds(1)) return;
    time_->sleepUntil(due);
}

FrameClock::TimePoint FrameClock::dueTime(std::int64_t frame) const {
    const auto p = static_cast<std::uint64_t>(frame) * static_cast<std::uint64_t>(denominator_);
    const auto n = static_cast<std::uint64_t>(numerator_);
    const std::uint64_t q = p / n;
    const std::uint64_t r = p % n;
    const auto offset = q * static_cast<std::uint64_t>(nsPerSecond) + (r * static_cast<std::uint64_t>(nsPerSecond)) / n;
    return start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(offset));
}

std::int64_t FrameClock::waitNextFrame() {
    ++count_;
    auto due = dueTime(count_);
    const auto now = time_->now();
    // Above a billion frames per second a frame is shorter than the clock's
    // tick; count it as one nanosecond rather than divide by zero.
    const auto d = std::chrono::nanoseconds(std::max<std::int64_t>(frameDuration(), 1));
    std::int64_t skipped = 0;
    if (now > due + d) {
        skipped = (now - due) / d;
        count_ += skipped;
        due = dueTime(count_);
    }
    sleepUntil(due);
    lateness_ = std::max(std::chrono::nanoseconds::zero(),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(time_->now() - due));
    return skipped;
}

// A thread's CPU clock is gone once it exits, so each registered thread folds
// its time into the total from a thread-local guard as it ends.
struct ThreadCpuTime::State {
    mutable std::mutex mutex;
    std::vector<std::pair<pthread_t, clockid_t>> threads;
    double ended = 0.0;
};

namespace {

struct ExitGuard {
    std::vector<std::weak_ptr<ThreadCpuTime::State>> owners;
    ~ExitGuard() {
        const pthread_t self = pthread_self();
        const double seconds = currentThreadCpuSeconds();
        for (auto& weak : owners) {
            auto state = weak.lock();
            if (!state) continue;
            std::lock_guard lock(state->mutex);
            auto& list = state->threads;
            auto it = std::find_if(list.begin(), list.end(),
                                   [self](const auto& t) { return pthread_equal(t.first, self); });
            if (it == list.end()) continue;
            list.erase(it);
            state->ended += seconds;
        }
    }
};

thread_local ExitGuard exitGuard;

} // namespace

double currentThreadCpuSeconds() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }

ThreadCpuTime::ThreadCpuTime() : state_(std::make_shared<State>()) {}

ThreadCpuTime::~ThreadCpuTime() = default;

void ThreadCpuTime::addCurrentThread() {
    clockid_t id{};
    const pthread_t self = pthread_self();
    if (pthread_getcpuclockid(self, &id) != 0) return;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& t : state_->threads)
            if (pthread_equal(t.first, self)) return;
        state_->threads.emplace_back(self, id);
    }
    exitGuard.owners.push_back(state_);
}

double ThreadCpuTime::seconds() const {
    std::lock_guard lock(state_->mutex);
    double total = state_->ended;
    for (const auto& t : state_->threads) total += clockSeconds(t.second);
    return total;
}

} // namespace qn::scanout
