/*
 * Tests frame pacing at rational rates, the rule for skipping frames when late, and a counter of
 * CPU time spent by threads. The pacing tests hand the clock a time source that moves only when
 * told to, so they can demand exact nanoseconds. The tests at the end use the real clock and real
 * threads; where those measure time they set lower bounds only, since a busy machine can stretch
 * any span.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qn/scanout/FrameClock.h"

using namespace std::chrono_literals;
using qn::scanout::FrameClock;
using qn::scanout::ThreadCpuTime;
using qn::scanout::TimeSource;

namespace {

// Time moves only when the code under test sleeps or the test says so.
class FakeTime final : public TimeSource {
public:
    TimePoint now() override { return current; }
    // A due time in the past is still counted and recorded, but it never moves time backwards.
    void sleepUntil(TimePoint due) override {
        ++sleeps;
        lastDue = due;
        if (due > current) current = due;
    }
    TimePoint current{std::chrono::seconds(1000)};
    TimePoint lastDue{};
    int sleeps = 0;
};

} // namespace

TEST(FrameClock, Durations) {
    FakeTime t;
    EXPECT_EQ(FrameClock(25, 1, t).frameDuration(), 40'000'000);
    // 1,000,000,000 * 1001 / 30000 is 33,366,666.67 ns, and the fraction is cut off.
    EXPECT_EQ(FrameClock(30000, 1001, t).frameDuration(), 33'366'666);
}

TEST(FrameClock, DueTimesAreExact) {
    FakeTime t;
    FrameClock clock(30000, 1001, t);
    const auto start = t.current;
    // 30000 frames of 1001/30000 s make exactly 1001 s. Adding up the rounded 33,366,666 ns would
    // end 20,000 ns short, so this fails if due times are summed instead of computed from the
    // frame count.
    for (int i = 0; i < 30000; ++i) ASSERT_EQ(clock.waitNextFrame(), 0);
    EXPECT_EQ(t.current - start, 1001s);
    EXPECT_EQ(clock.count(), 30000);
    EXPECT_EQ(clock.lateness(), 0ns);
}

TEST(FrameClock, SkipRule) {
    struct Case {
        std::chrono::nanoseconds lateBy; // past the next frame's due time
        std::int64_t skipped;
        std::int64_t countAfter;
        bool sleeps;
    };
    // At 25 frames per second the first frame is due 40 ms after the start. 60 ms past that is
    // more than one frame late, so the one whole frame in it is skipped and the count becomes 1 +
    // 1 = 2; 400 ms skips 10 and gives 11.
    const std::vector<Case> cases = {
        {0ns, 0, 1, false},
        {40ms, 0, 1, false},       // exactly one frame behind: no skip, no sleep
        {60ms, 1, 2, false},       // 1.5 frames
        {400ms, 10, 11, false},    // 10 frames
        {-10ms, 0, 1, true},       // early: sleeps until due
    };
    for (const auto& c : cases) {
        FakeTime t;
        FrameClock clock(25, 1, t);
        t.current = clock.start() + 40ms + c.lateBy;
        const auto before = t.current;
        EXPECT_EQ(clock.waitNextFrame(), c.skipped) << c.lateBy.count();
        EXPECT_EQ(clock.count(), c.countAfter);
        EXPECT_EQ(t.sleeps > 0, c.sleeps);
        if (!c.sleeps) {
            EXPECT_EQ(t.current, before);
        } else {
            EXPECT_EQ(t.lastDue, clock.start() + 40ms);
        }
    }
}

TEST(FrameClock, LatenessAndRestart) {
    struct LateTime final : TimeSource {
        TimePoint now() override { return current; }
        // Wakes 3 ms after every due time, so lateness has to be measured after the sleep, not
        // before it.
        void sleepUntil(TimePoint due) override { current = due + 3ms; }
        TimePoint current{};
    } t;
    FrameClock clock(50, 1, t);
    clock.waitNextFrame();
    EXPECT_EQ(clock.lateness(), 3ms);
    t.current += 1s;
    // Without the restart the added second would count as 50 missed frames at this rate.
    clock.restart();
    EXPECT_EQ(clock.count(), 0);
    EXPECT_EQ(clock.start(), t.current);
}

TEST(FrameClock, SleepInThePastDoesNotTouchTimer) {
    FakeTime t;
    FrameClock clock(25, 1, t);
    clock.sleepUntil(t.current - 1ms);
    // A due time equal to now counts as past too.
    clock.sleepUntil(t.current);
    EXPECT_EQ(t.sleeps, 0);
}

TEST(FrameClock, InvalidRatesPaceAt25) {
    FakeTime t;
    // A zero or negative value in either place falls back to 25/1, and the clock must still pace.
    for (auto [n, d] : std::vector<std::pair<int, int>>{{0, 1}, {25, 0}, {-25, 1}, {25, -1}, {0, 0}}) {
        FrameClock clock(n, d, t);
        EXPECT_EQ(clock.frameDuration(), 40'000'000) << n << "/" << d;
        EXPECT_EQ(clock.waitNextFrame(), 0);
    }
}

TEST(FrameClock, RatesFasterThanTheClockTickDoNotDivideByZero) {
    FakeTime t;
    FrameClock clock(2'000'000'000, 1, t);
    EXPECT_EQ(clock.frameDuration(), 0);
    t.current = clock.start() + 1ms;
    // 1 ms is 1,000,000 ns, and the expected skip is that many frames: the zero frame length has
    // to act as 1 ns in the division.
    EXPECT_EQ(clock.waitNextFrame(), 1'000'000);
    EXPECT_EQ(clock.count(), 1'000'001);
}

TEST(FrameClock, RealClockSleeps) {
    FrameClock clock(100, 1);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) clock.waitNextFrame();
    // Five frames at 100 per second take 50 ms. The clock was started just before this
    // measurement, so slightly less may be seen.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 49ms);
}

namespace {

// Spins on the thread's own CPU time, not wall time, so being preempted does not shorten the work.
// The volatile variable keeps the additions from being optimised away.
void burnCpu(std::chrono::milliseconds span) {
    const double start = qn::scanout::currentThreadCpuSeconds();
    volatile double x = 0;
    while (qn::scanout::currentThreadCpuSeconds() - start < span.count() / 1000.0) x = x + 1;
}

} // namespace

TEST(ThreadCpuTime, CountsThreadsThatEnded) {
    ThreadCpuTime cpu;
    std::thread first([&] {
        cpu.addCurrentThread();
        burnCpu(60ms);
    });
    first.join();
    // Read after the join, when the thread's own CPU clock is gone, so its time must have been
    // kept. The bounds leave 5 ms of slack: 60 - 5 here, 60 + 30 - 5 below.
    EXPECT_GE(cpu.seconds(), 0.055);
    std::thread second([&] {
        cpu.addCurrentThread();
        burnCpu(30ms);
    });
    second.join();
    EXPECT_GE(cpu.seconds(), 0.085);
}

TEST(ThreadCpuTime, ThreadOutlivingTheCounterIsHarmless) {
    std::thread worker;
    {
        // The worker uses the counter by reference, so the block may end only once it has
        // registered. It then sleeps while the counter is destroyed, and its exit must not touch
        // the dead object.
        auto cpu = std::make_unique<ThreadCpuTime>();
        std::atomic<bool> registered{false};
        worker = std::thread([&] {
            cpu->addCurrentThread();
            registered = true;
            std::this_thread::sleep_for(20ms);
        });
        while (!registered) std::this_thread::yield();
    }
    worker.join();
    SUCCEED();
}
