#include "PictureHold.h"

#include <gtest/gtest.h>

#include <vector>

namespace qn::browser {
namespace {

constexpr std::int64_t period = 20000; // 50 a second

// Pictures of ticks 0, 1, 2, ... ready `late[i]` after their tick: the paint
// times, less the tick times.
std::vector<std::int64_t> paintDelays(PictureHold& hold, const std::vector<std::int64_t>& late, std::int64_t firstTick = 0) {
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < late.size(); ++i) {
        const std::int64_t frame = (firstTick + std::int64_t(i)) * period;
        const std::int64_t at = hold.paintAtUs(frame, frame + late[i]);
        EXPECT_GE(at, frame + late[i]) << i;
        out.push_back(at - frame);
    }
    return out;
}

TEST(PictureHold, PicturesThatComeUnevenlyArePaintedOneTickApart) {
    PictureHold hold(period);
    // 38 to 52 ms after their ticks, as a loaded 1080p page gives them: two
    // often come within one tick.
    std::vector<std::int64_t> late;
    for (int i = 0; i < 200; ++i) late.push_back(38000 + (i * 7919) % 14000);
    const auto delays = paintDelays(hold, late);
    // Once the hold has seen them, every picture is painted the same time
    // after its tick, just before the tick three on.
    for (std::size_t i = 20; i < delays.size(); ++i) EXPECT_EQ(delays[i], 3 * period - hold.marginUs()) << i;
    EXPECT_EQ(hold.ticks(), 3);
}

TEST(PictureHold, LaterPicturesRaiseItAtOnceSoonerOnesLowerItSlowly) {
    PictureHold hold(period);
    paintDelays(hold, std::vector<std::int64_t>(60, 10000));
    EXPECT_EQ(hold.ticks(), 1);
    // Later: up within the first tenth of the window.
    paintDelays(hold, std::vector<std::int64_t>(10, 45000), 60);
    EXPECT_EQ(hold.ticks(), 3);
    // Sooner again: each step down waits for that many sooner pictures in a
    // row (the first also for the window to forget the late ones).
    int n = 0;
    for (; hold.ticks() == 3 && n < 1000; ++n) paintDelays(hold, {10000}, 70 + n);
    EXPECT_GE(n, PictureHold::downAfter);
    EXPECT_EQ(hold.ticks(), 2);
    int m = 0;
    for (; hold.ticks() == 2 && m < 1000; ++m) paintDelays(hold, {10000}, 2000 + m);
    EXPECT_EQ(m, PictureHold::downAfter);
    EXPECT_EQ(hold.ticks(), 1);
}

TEST(PictureHold, AStalePictureFirstDoesNotSetTheHold) {
    PictureHold hold(period);
    // The screencast's start picture, stamped with an older time of the engine's.
    EXPECT_EQ(hold.paintAtUs(0, 3'000'000), 3'000'000);
    EXPECT_EQ(hold.ticks(), 0);
    paintDelays(hold, {10000}, 200);
    EXPECT_EQ(hold.ticks(), 1);
}

TEST(PictureHold, EdgeCases) {
    struct Case {
        const char* what;
        std::int64_t late;      // of every picture
        std::int64_t lastLate;  // of one more picture
        std::int64_t expectDelay;
        int ticks;
    };
    const std::int64_t margin = PictureHold(period).marginUs();
    const std::vector<Case> cases = {
        {"a picture later than the hold is painted when ready", 30000, 90000, 90000, 2},
        {"ready at once: one tick on", 0, 0, period - margin, 1},
        {"ready before its own tick (a clock step)", -5000, -5000, period - margin, 1},
        {"never more than six ticks", 6 * period - margin + 1, 6 * period - margin + 1, 6 * period - margin + 1,
         PictureHold::maxTicks},
        {"one later than six ticks is painted at once and changes nothing", 30000, 500000, 500000, 2},
        {"a frame time far ahead of the clock holds six ticks at most", -10'000'000, -10'000'000,
         -10'000'000 + 6 * period, 1},
        {"just inside a tick with the margin", period - margin, period - margin, period - margin, 1},
        {"just past it", period - margin + 1, period - margin + 1, 2 * period - margin, 2},
    };
    for (const auto& c : cases) {
        PictureHold hold(period);
        paintDelays(hold, std::vector<std::int64_t>(40, c.late));
        const std::int64_t frame = 40 * period;
        EXPECT_EQ(hold.paintAtUs(frame, frame + c.lastLate) - frame, c.expectDelay) << c.what;
        EXPECT_EQ(hold.ticks(), c.ticks) << c.what;
    }
}

} // namespace
} // namespace qn::browser
