// Pacing of the input frame synchroniser on a clock the test drives.

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "InputFrames.h"

namespace qn::capture {
namespace {

using namespace test;
using namespace std::chrono_literals;
using scanout::FitMode;
using scanout::FrameRate;

constexpr int W = 16, H = 8;

struct PacingCase {
    const char* name;
    FrameRate out;
    bool outInterlaced;
    FrameRate in;
    bool inInterlaced;
    // "P" pushes a frame; "k1"/"k0" picks the first field and expects true or
    // false, "f1"/"f0" the second field; each pick moves the clock one tick.
    const char* script;
    std::uint64_t repeated;
    std::uint64_t dropped;
    int queued;
};

const PacingCase kPacing[] = {
    // The first frame shows at the next tick; an underrun raises the depth
    // to 2, so delivery waits for two queued frames.
    {"50_into_50", {50, 1}, false, {50, 1}, false, "P k1 k0 P k0 P k1 k1 k0", 3, 0, 0},
    {"59_94_into_60_match", {60, 1}, false, {60000, 1001}, false, "P P P k1", 0, 1, 1},
    {"25_into_50_newest_only", {50, 1}, false, {25, 1}, false, "P k1 k0 P k1 k0 P P P k1 k0", 0, 0, 0},
    {"50p_into_25i_field_rate", {25, 1}, true, {50, 1}, false, "P P k1 f1 P P k1 f1", 0, 0, 0},
    {"25i_into_25i_second_field_waits", {25, 1}, true, {25, 1}, true, "P k1 f0 P k1 f0", 0, 0, 0},
    {"six_frames_keep_two", {50, 1}, false, {50, 1}, false, "P P P P P P", 0, 4, 2},
};

class Pacing : public ::testing::TestWithParam<PacingCase> {};

TEST_P(Pacing, Script) {
    const PacingCase& c = GetParam();
    ManualTime time;
    FrameSync sync(W, H, FitMode::Stretch, c.out, c.outInterlaced, time, 4);
    auto surface = test::surface(W, H);
    const auto tick = std::chrono::nanoseconds(1'000'000'000LL * c.out.den / c.out.num);
    OwnedFrame frame = bgraFrame(W, H, {1, 2, 3, 255}, c.in, c.inInterlaced);

    std::istringstream words(c.script);
    std::string word;
    int step = 0;
    while (words >> word) {
        ++step;
        if (word == "P") {
            sync.push(frame.frame);
            continue;
        }
        const bool second = word[0] == 'f';
        const bool expected = word[1] == '1';
        EXPECT_EQ(sync.pick(*surface, second), expected) << "step " << step << " (" << word << ")";
        time.advance(second || !c.outInterlaced ? tick : 0ns);
    }
    const FrameSync::Stats stats = sync.stats();
    EXPECT_EQ(stats.repeated, c.repeated);
    EXPECT_EQ(stats.dropped, c.dropped);
    EXPECT_EQ(stats.queued, c.queued);
    EXPECT_EQ(stats.interlaced, c.inInterlaced);
}

INSTANTIATE_TEST_SUITE_P(FrameSync, Pacing, ::testing::ValuesIn(kPacing),
                         [](const auto& param) { return std::string(param.param.name); });

// Needs n pushes before a pick delivers again after an underrun.
int pushesToResume(FrameSync& sync, FrameSurface& surface, OwnedFrame& frame, ManualTime& time) {
    for (int n = 1; n <= 4; ++n) {
        sync.push(frame.frame);
        if (sync.pick(surface, false)) return n;
        time.advance(20ms);
    }
    return -1;
}

// The depth climbs by one per underrun up to 3 and comes down by one after a quiet minute.
TEST(FrameSync, DepthGrowsAndShrinksAfterAMinute) {
    ManualTime time;
    FrameSync sync(W, H, FitMode::Stretch, {50, 1}, false, time, 4);
    auto surface = test::surface(W, H);
    OwnedFrame frame = bgraFrame(W, H, {1, 2, 3, 255});

    sync.push(frame.frame);
    ASSERT_TRUE(sync.pick(*surface, false));
    EXPECT_FALSE(sync.pick(*surface, false)); // underrun: depth 2
    EXPECT_EQ(pushesToResume(sync, *surface, frame, time), 2);
    ASSERT_TRUE(sync.pick(*surface, false));  // drains the second
    EXPECT_FALSE(sync.pick(*surface, false)); // underrun: depth 3
    EXPECT_EQ(pushesToResume(sync, *surface, frame, time), 3);

    // Two quiet minutes and more, one push and one pick per tick: 3 -> 2 -> 1.
    for (int i = 0; i < 6200; ++i) {
        time.advance(20ms);
        sync.push(frame.frame);
        ASSERT_TRUE(sync.pick(*surface, false)) << i;
    }
    // The next underrun raises it to 2 again (it would stay 3 had nothing come down).
    while (sync.stats().queued > 0) ASSERT_TRUE(sync.pick(*surface, false));
    EXPECT_FALSE(sync.pick(*surface, false));
    EXPECT_EQ(pushesToResume(sync, *surface, frame, time), 2);
}

// Once frames stop, the picture stays for the loss window (0.3 s at 25 fps,
// six frames being only 0.24 s), then one pick clears it.
TEST(FrameSync, SignalLossClearsOnceAfterTheWindow) {
    for (const bool hold : {false, true}) {
        SCOPED_TRACE(hold ? "hold" : "clear");
        ManualTime time;
        FrameSync sync(W, H, FitMode::Stretch, {25, 1}, false, time, 4);
        sync.holdLastFrame = hold;
        auto surface = test::surface(W, H);
        OwnedFrame frame = bgraFrame(W, H, {10, 20, 30, 255}, {25, 1});
        sync.push(frame.frame);
        ASSERT_TRUE(sync.pick(*surface, false));
        time.advance(290ms);
        EXPECT_FALSE(sync.pick(*surface, false));
        EXPECT_EQ(pixelAt(frameBytes(*surface), W, 3, 3), (Bgra{10, 20, 30, 255}));
        time.advance(20ms);
        EXPECT_EQ(sync.pick(*surface, false), !hold);
        EXPECT_FALSE(sync.pick(*surface, false));
        EXPECT_EQ(pixelAt(frameBytes(*surface), W, 3, 3), hold ? (Bgra{10, 20, 30, 255}) : (Bgra{0, 0, 0, 0}));
        EXPECT_EQ(sync.stats().fps, 0.0);
    }
}

TEST(FrameSync, MeasuresInputRate) {
    ManualTime time;
    FrameSync sync(W, H, FitMode::Stretch, {50, 1}, false, time, 4);
    OwnedFrame frame = bgraFrame(W, H, {1, 2, 3, 255});
    for (int i = 0; i <= 100; ++i) {
        sync.push(frame.frame);
        time.advance(20ms);
    }
    EXPECT_NEAR(sync.stats().fps, 50.0, 0.01);
}

// A new output rate through setFrameRate re-decides the match at the next push.
TEST(FrameSync, NewOutputRateTakesEffectAtNextPush) {
    ManualTime time;
    FrameSync sync(W, H, FitMode::Stretch, {50, 1}, false, time, 4);
    OwnedFrame frame = bgraFrame(W, H, {1, 2, 3, 255}, {25, 1});
    for (int i = 0; i < 3; ++i) sync.push(frame.frame);
    EXPECT_EQ(sync.stats().dropped, 0u); // no match: newest only, uncounted
    sync.setFrameRate({25, 1}, false);
    for (int i = 0; i < 3; ++i) sync.push(frame.frame);
    EXPECT_EQ(sync.stats().dropped, 2u); // match at depth 1: two kept
}

// Frames whose stride or size does not cover their layout are refused.
TEST(FrameSync, RefusesFramesShorterThanTheirLayout) {
    ManualTime time;
    FrameSync sync(W, H, FitMode::Stretch, {50, 1}, false, time, 4);
    struct Case {
        const char* name;
        scanout::PixelFormat format;
        std::int64_t stride;
        std::int64_t size;
    };
    const Case cases[] = {
        {"bgra_short_stride", scanout::PixelFormat::BGRA, W * 4 - 4, W * 4 * H},
        {"bgra_short_size", scanout::PixelFormat::BGRA, W * 4, W * 4 * H - 1},
        {"uyvy_short_stride", scanout::PixelFormat::UYVY, W * 2 - 4, W * 2 * H},
        {"uyva_no_alpha_plane", scanout::PixelFormat::UYVA, W * 2, W * 2 * H},
        {"no_data", scanout::PixelFormat::BGRA, W * 4, 0},
    };
    std::vector<std::uint8_t> pixels(W * 4 * H);
    for (const Case& c : cases) {
        scanout::InputVideoFrame f;
        f.format = c.format;
        f.width = W;
        f.height = H;
        f.stride = c.stride;
        f.size = c.size;
        f.data = c.size ? pixels.data() : nullptr;
        sync.push(f);
        EXPECT_EQ(sync.stats().queued, 0) << c.name;
    }
}

TEST(FrameSync, WorkerCounts) {
    const std::pair<unsigned, int> cases[] = {{1, 1}, {6, 1}, {8, 2}, {12, 3}, {15, 3}, {16, 4}, {32, 4}};
    for (const auto& [threads, workers] : cases) EXPECT_EQ(FrameSync::workerCount(threads), workers) << threads;
    ManualTime time;
    EXPECT_EQ(FrameSync(W, H, FitMode::Fit, {50, 1}, false, time, 12).workers(), 3);
}

} // namespace
} // namespace qn::capture
