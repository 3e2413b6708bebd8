/*
 * Checks the table of video modes, the lookup by name, modes built from a size and rate, the
 * pairing of interlaced and progressive modes, and the JSON list. Most tests fetch a row by name
 * through the helper and compare its fields or its counterpart. The row order fixed by the first
 * test matters to the last one, which reads the list by position. Expected rates are fractions of
 * whole numbers, so they compare exactly.
 */
#include <qn/scanout/VideoMode.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qn::scanout {
namespace {

// A failed lookup is reported but doesn't end the test: the caller gets a default mode with an
// empty name, so later checks run without reading an empty optional.
VideoMode mode(const char* name) {
    auto found = findVideoMode(name);
    EXPECT_TRUE(found.has_value()) << name;
    return found.value_or(VideoMode{});
}

TEST(VideoModes, TableHasTheStandardRowsInOrder) {
    const auto modes = videoModes();
    // Fatal on a mismatch, since the fixed indexes below need the rows to exist.
    ASSERT_EQ(modes.size(), 22u);
    EXPECT_EQ(modes.front().name, "720p50");
    EXPECT_EQ(modes[3].name, "1080i50");
    EXPECT_EQ(modes[11].name, "1080p50");
    EXPECT_EQ(modes.back().name, "2160p60");
    // A set drops repeats, so 22 entries here prove that no two rows share a name.
    std::set<std::string> names;
    for (const auto& m : modes) names.insert(m.name);
    EXPECT_EQ(names.size(), 22u);
    // The same storage on every call.
    EXPECT_EQ(videoModes().data(), modes.data());
}

TEST(VideoModes, FindIsExact) {
    // Near misses: wrong case, the name that built modes carry, a prefix of a real name, and no
    // name.
    EXPECT_FALSE(findVideoMode("1080P50"));
    EXPECT_FALSE(findVideoMode("custom"));
    EXPECT_FALSE(findVideoMode("1080p5"));
    EXPECT_FALSE(findVideoMode(""));
    const auto i50 = mode("1080i50");
    // The name counts fields, the rate counts frames: 50 fields a second make 25 frames.
    EXPECT_EQ(i50.rate, (FrameRate{25, 1}));
    EXPECT_TRUE(i50.interlaced);
    EXPECT_EQ(i50.label, "1080i 50");
    const auto p2997 = mode("1080p2997");
    EXPECT_EQ(p2997.rate, (FrameRate{30000, 1001}));
    EXPECT_EQ(p2997.label, "1080p 29.97");
}

TEST(VideoModes, DefaultMode) {
    const VideoMode m;
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.height, 1080);
    EXPECT_EQ(m.rate, (FrameRate{25, 1}));
    EXPECT_FALSE(m.interlaced);
    EXPECT_TRUE(m.name.empty());
    EXPECT_TRUE(m.label.empty());
}

TEST(VideoModes, CustomLabel) {
    struct Case {
        std::int32_t width, height;
        FrameRate rate;
        const char* label;
    };
    // The rate shows three significant digits without trailing zeros: 24000/1001 is 23.976 and
    // gives 24, while 60000/1001 is 59.94 and gives 59.9.
    const Case cases[] = {
        {1280, 720, {24000, 1001}, "1280x720 @ 24"},
        {1920, 1080, {25, 1}, "1920x1080 @ 25"},
        {1920, 1080, {30000, 1001}, "1920x1080 @ 30"},
        {640, 480, {60000, 1001}, "640x480 @ 59.9"},
        {100, 100, {1, 2}, "100x100 @ 0.5"},
    };
    for (const auto& c : cases) {
        const auto m = customVideoMode(c.width, c.height, c.rate);
        EXPECT_EQ(m.name, "custom");
        EXPECT_EQ(m.label, c.label);
        EXPECT_EQ(m.width, c.width);
        EXPECT_EQ(m.height, c.height);
        EXPECT_EQ(m.rate, c.rate);
        EXPECT_FALSE(m.interlaced);
    }
}

TEST(VideoModes, InterlacedCounterparts) {
    struct Case {
        const char* progressive;
        const char* interlaced; // nullptr: none
    };
    // Pairs share the field rate, not the frame rate. 1080i50 runs at 25 frames a second, yet it
    // belongs to 1080p50, and 1080p25 has no partner. An interlaced mode as input finds none
    // either.
    const Case cases[] = {
        {"1080p50", "1080i50"},   {"1080p5994", "1080i5994"}, {"1080p60", "1080i60"}, {"720p50", nullptr},
        {"720p5994", nullptr},    {"1080p25", nullptr},       {"1080p30", nullptr},   {"1080p2997", nullptr},
        {"1080p2398", nullptr},   {"2160p50", nullptr},       {"2160p60", nullptr},   {"1080i50", nullptr},
    };
    for (const auto& c : cases) {
        const auto found = interlacedCounterpart(mode(c.progressive));
        if (c.interlaced) {
            ASSERT_TRUE(found) << c.progressive;
            EXPECT_EQ(found->name, c.interlaced);
        } else {
            EXPECT_FALSE(found) << c.progressive;
        }
    }
    // Same picture as 1080p50, but a built mode has no counterpart.
    EXPECT_FALSE(interlacedCounterpart(customVideoMode(1920, 1080, {50, 1})));
}

TEST(VideoModes, ProgressiveCounterparts) {
    EXPECT_EQ(progressiveCounterpart(mode("1080i50"))->name, "1080p50");
    EXPECT_EQ(progressiveCounterpart(mode("1080i5994"))->name, "1080p5994");
    EXPECT_EQ(progressiveCounterpart(mode("1080i60"))->name, "1080p60");
    EXPECT_FALSE(progressiveCounterpart(mode("1080p50")));
    EXPECT_FALSE(progressiveCounterpart(mode("1080p25")));
}

TEST(VideoModes, EveryCounterpartGoesBothWays) {
    for (const auto& m : videoModes()) {
        if (auto i = interlacedCounterpart(m)) {
            // Fatal, because the next line reads the result.
            ASSERT_TRUE(progressiveCounterpart(*i));
            EXPECT_EQ(progressiveCounterpart(*i)->name, m.name);
        }
        if (auto p = progressiveCounterpart(m)) {
            ASSERT_TRUE(interlacedCounterpart(*p));
            EXPECT_EQ(interlacedCounterpart(*p)->name, m.name);
        }
    }
}

TEST(VideoModes, FormatListJson) {
    const auto list = videoModesJson();
    ASSERT_TRUE(list.isArray());
    // The 22 table rows and one entry for a custom size.
    ASSERT_EQ(list.size(), 23u);
    // Comparing the dumped text also fixes the key order and a whole rate printed as 50.
    EXPECT_EQ(list.at(0).dump(),
              R"({"id":"720p50","label":"720p 50","width":1280,"height":720,"fps":50,"interlaced":false})");
    EXPECT_EQ(list.at(3).getDouble("fps", 0), 25.0);
    EXPECT_TRUE(list.at(3).getBool("interlaced", false));
    EXPECT_DOUBLE_EQ(list.at(9).getDouble("fps", 0), 30000.0 / 1001.0);
    // The custom entry carries no size or rate.
    EXPECT_EQ(list.at(22).dump(), R"j({"id":"custom","label":"Custom resolution (NDI and window)"})j");
}

} // namespace
} // namespace qn::scanout
