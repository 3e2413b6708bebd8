// The DeckLink output against the simulated driver's cards.

#include "DeckLinkTestSupport.h"

#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/DeckLinkOutput.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Log.h>

#include "qn/test/Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qn::scanout::test {
namespace {

using qn::test::waitUntil;

DeckLinkOutput::Options optionsWith(KeyingMode keying = KeyingMode::None, std::int32_t preroll = 3) {
    DeckLinkOutput::Options options;
    options.keying = keying;
    options.preroll = preroll;
    return options;
}

VideoMode mode(const char* name) { return *findVideoMode(name); }

struct Picture {
    std::vector<std::uint8_t> bytes;
    FrameView view;
    Picture(const VideoMode& m, int bytesPerPixel, std::uint8_t seed) {
        bytes.resize(std::size_t(m.width) * std::size_t(m.height) * std::size_t(bytesPerPixel));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t((i / 7 + seed) & 0xFF);
        view.format = bytesPerPixel == 4 ? PixelFormat::BGRA : PixelFormat::UYVY;
        view.width = m.width;
        view.height = m.height;
        view.data = bytes.data();
        view.size = bytes.size();
        view.stride = std::size_t(m.width) * std::size_t(bytesPerPixel);
    }
};

bool logged(const std::string& text) {
    for (const auto& entry : recentLogEntries(500))
        if (entry.message == text) return true;
    return false;
}

int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message == text) ++n;
    return n;
}

// The channel retries a failed output every 10 s: a retry that fails alike
// logs nothing new; a new failure, or a failure after a run, is logged.
TEST(DeckLinkOutput, ARetryThatFailsAlikeLogsNothingNew) {
    const VideoMode hd = mode("1080p50");
    const std::string missing = "DeckLink #0: DeckLink device not found";
    const std::string unsupported = "DeckLink #0: device does not support 1080p 50 in UYVY";
    const int missingBefore = logCount(missing), unsupportedBefore = logCount(unsupported);
    DeckLinkOutput output(optionsWith());
    Sim::load(R"({"cards":[]})");
    EXPECT_FALSE(output.start(hd));
    EXPECT_FALSE(output.start(hd));
    EXPECT_EQ(output.status().message, "DeckLink device not found");
    EXPECT_EQ(logCount(missing), missingBefore + 1);

    Sim::load(R"({"cards":[{"modes":["720p50"]}]})");
    EXPECT_FALSE(output.start(hd));
    EXPECT_FALSE(output.start(hd));
    EXPECT_EQ(output.status().message, "device does not support 1080p 50 in UYVY");
    EXPECT_EQ(logCount(unsupported), unsupportedBefore + 1);

    Sim::load(R"({"cards":[{}]})");
    EXPECT_TRUE(output.start(hd));
    output.stop();
    Sim::load(R"({"cards":[]})");
    EXPECT_FALSE(output.start(hd));
    EXPECT_EQ(logCount(missing), missingBefore + 2);
}

TEST(DeckLinkOutput, StartFailuresAndWhatTheyUndo) {
    struct Case {
        const char* name;
        const char* cards;
        KeyingMode keying;
        VideoMode mode;
        std::string message;
        std::vector<std::string> calls; // after the attempt
    };
    const VideoMode hd = mode("1080p50");
    const Case cases[] = {
        {"custom mode", R"({"cards":[{}]})", KeyingMode::None, customVideoMode(1280, 720, {50, 1}),
         "format " + customVideoMode(1280, 720, {50, 1}).label + " cannot be output over SDI", {}},
        {"no card", R"({"cards":[]})", KeyingMode::None, hd, "DeckLink device not found", {}},
        {"input connector", R"({"cards":[{"output":"","videoIOSupport":1}]})", KeyingMode::None, hd,
         "connector is configured as input (change it in Blackmagic Desktop Video Setup)", {}},
        {"no output revision", R"({"cards":[{"output":"","attributes":false}]})", KeyingMode::None, hd,
         "device has no output supported by this Desktop Video version", {}},
        {"mode not supported", R"({"cards":[{"modes":["720p50"]}]})", KeyingMode::None, hd,
         "device does not support 1080p 50 in UYVY", {}},
        {"enable fails", R"({"cards":[{"fail":["EnableVideoOutput"]}]})", KeyingMode::None, hd,
         "EnableVideoOutput failed (device in use by another application?)", {"EnableVideoOutput"}},
        {"no keyer", R"({"cards":[{"keyer":false}]})", KeyingMode::Internal, hd, "internal keying not supported",
         {"EnableVideoOutput", "DisableVideoOutput"}},
        {"keyer refuses", R"({"cards":[{"externalKeying":false}]})", KeyingMode::External, hd,
         "external keying not supported", {"EnableVideoOutput", "Keyer.Enable(external)", "DisableVideoOutput"}},
        {"no frames", R"({"cards":[{"fail":["CreateVideoFrame"]}]})", KeyingMode::None, hd, "CreateVideoFrame failed",
         {"EnableVideoOutput", "CreateVideoFrame", "DisableVideoOutput"}},
        {"no frame memory", R"({"cards":[{"fail":["frameMemory"]}]})", KeyingMode::None, hd,
         "cannot access DeckLink frame memory", {"EnableVideoOutput", "CreateVideoFrame", "DisableVideoOutput"}},
        {"playback fails", R"({"cards":[{"fail":["StartScheduledPlayback"]}]})", KeyingMode::None, hd,
         "StartScheduledPlayback failed", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::load(c.cards);
        DeckLinkOutput output(optionsWith(c.keying, 2));
        EXPECT_FALSE(output.start(c.mode));
        EXPECT_EQ(output.status().state, OutputError);
        EXPECT_EQ(output.status().message, c.message);
        EXPECT_EQ(output.status().buffered, -1);
        if (!c.calls.empty()) {
            EXPECT_EQ(Sim::calls(0), c.calls);
        }
        if (std::string(c.name) == "playback fails") {
            const auto calls = Sim::calls(0);
            const std::vector<std::string> tail(calls.end() - 4, calls.end());
            EXPECT_EQ(tail, (std::vector<std::string>{"StartScheduledPlayback", "SetScheduledFrameCompletionCallback(null)",
                                                      "DisableAudioOutput", "DisableVideoOutput"}));
        }
        output.stop(); // keeps the error and logs nothing
        EXPECT_EQ(output.status().message, c.message);
    }
}

TEST(DeckLinkOutput, PrerollIsClampedAndBufferedBeforeTheFirstCompletion) {
    struct Case {
        std::int32_t preroll, queued, pool;
    };
    for (const Case c : {Case{0, 2, 5}, Case{50, 10, 13}, Case{4, 4, 7}}) {
        SCOPED_TRACE(c.preroll);
        Sim::load(R"({"cards":[{}]})");
        DeckLinkOutput output(optionsWith(KeyingMode::None, c.preroll));
        EXPECT_EQ(output.options().preroll, c.queued);
        ASSERT_TRUE(output.start(mode("1080p25")));
        const auto status = output.status();
        std::int64_t played = 0;
        Sim::lastFrame(0, &played);
        // Until the card completes its first frame (40 ms in) the whole preroll is queued.
        if (played == 0) {
            EXPECT_EQ(status.buffered, c.queued);
        }
        // The black preroll counts nowhere.
        EXPECT_GE(status.buffered, c.queued - 1);
        EXPECT_EQ(status.framesOut, 0);
        EXPECT_EQ(status.framesDropped, 0);
        const auto calls = Sim::calls(0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "CreateVideoFrame"), c.pool);
        output.stop();
        EXPECT_EQ(output.status().state, OutputStopped);
        EXPECT_EQ(output.status().buffered, -1);
    }
}

TEST(DeckLinkOutput, APrerollFrameTheCardRefusedIsNotInFlight) {
    Sim::load(R"({"cards":[{"fail":["ScheduleVideoFrameOnce"]}]})");
    DeckLinkOutput output(optionsWith(KeyingMode::None, 3));
    const VideoMode m = mode("720p50");
    ASSERT_TRUE(output.start(m));
    EXPECT_LE(output.status().buffered, 2);
    Picture picture(m, 2, 5);
    // Counted as in flight, the refused frame would make every wait time out.
    for (int tick = 0; tick < 20; ++tick) {
        ASSERT_TRUE(output.waitReady(2000)) << tick;
        output.sendVideo(picture.view);
    }
    EXPECT_EQ(output.status().framesOut, 20);
    EXPECT_EQ(output.status().framesDropped, 0);
    // Fed no more, the card plays out everything it holds.
    EXPECT_TRUE(waitUntil([&] { return output.status().buffered == 0; }, 5000)) << output.status().buffered;
}

TEST(DeckLinkOutput, RunsOnTheCardsClockAndPlaysWhatItIsGiven) {
    Sim::load(R"({"cards":[{}]})");
    DeckLinkOutput output(optionsWith());
    EXPECT_FALSE(output.waitReady(100)); // stopped
    EXPECT_TRUE(output.isClock());
    const VideoMode m = mode("720p50");
    ASSERT_TRUE(output.start(m));
    // The preroll is black: Cb 128, Y 16, Cr 128, Y 16.
    std::int64_t played = 0;
    ASSERT_TRUE(waitUntil([&] {
        Sim::lastFrame(0, &played);
        return played >= 1;
    }));
    const auto black = Sim::lastFrame(0);
    EXPECT_EQ(std::vector<std::uint8_t>(black.begin(), black.begin() + 4), (std::vector<std::uint8_t>{0x80, 0x10, 0x80, 0x10}));

    Picture picture(m, 2, 9);
    std::vector<float> left(960, 0.5f), right(960, -0.5f);
    const float* channels[] = {left.data(), right.data()};
    const AudioBlock block{channels, 2, 960, 48000, 0};
    for (int tick = 0; tick < 60; ++tick) {
        ASSERT_TRUE(output.waitReady(2000)) << tick;
        output.sendVideo(picture.view);
        output.sendAudio(block);
    }
    const auto status = output.status();
    EXPECT_EQ(status.framesOut, 60);
    EXPECT_EQ(status.framesDropped, 0);
    EXPECT_GE(status.buffered, 2);
    EXPECT_LE(status.buffered, 3);
    ASSERT_TRUE(waitUntil([&] {
        const auto frame = Sim::lastFrame(0);
        return std::equal(picture.bytes.begin(), picture.bytes.end(), frame.begin());
    }));
    // Sound on the frame grid: the first block starts at the first scheduled frame.
    const auto audio = Sim::audio(0);
    ASSERT_GE(audio.size(), 61u);
    EXPECT_EQ(audio[0].streamTime, 0); // the preroll's silence
    // On a loaded machine the first picture may already be late: it then jumps ahead on the grid.
    EXPECT_GE(audio[1].streamTime, samplesForFrames(3, m.rate));
    EXPECT_EQ(audio[1].streamTime % 960, 0);
    EXPECT_EQ(audio[1].first[0], std::int32_t(0.5f * 2147483520.0f));
    EXPECT_EQ(audio[1].first[1], -std::int32_t(0.5f * 2147483520.0f));
    output.stop();
    EXPECT_FALSE(output.waitReady(100));
}

TEST(DeckLinkOutput, SoundStaysContiguousAt5994AndIsConvertedSafely) {
    Sim::load(R"({"cards":[{}]})");
    DeckLinkOutput output(optionsWith());
    const VideoMode m = mode("720p5994");
    ASSERT_TRUE(output.start(m));
    Picture picture(m, 2, 1);
    std::vector<float> mono(801, 0.0f);
    const float* channels[] = {mono.data()};
    std::vector<std::int64_t> frames;
    for (std::int64_t tick = 0; tick < 12; ++tick) {
        ASSERT_TRUE(output.waitReady(2000));
        output.sendVideo(picture.view);
        // The channel passes the samples of the frame just scheduled: 800 or 801.
        const std::int64_t frame = Sim::lastScheduled(0);
        frames.push_back(frame);
        const auto samples = std::int32_t(samplesForFrames(frame + 1, m.rate) - samplesForFrames(frame, m.rate));
        mono[0] = tick == 11 ? std::numeric_limits<float>::quiet_NaN() : 1.5f;
        mono[std::size_t(samples) - 1] = -3.0f;
        output.sendAudio(AudioBlock{channels, 1, samples, 48000, std::uint64_t(tick)});
    }
    const auto audio = Sim::audio(0);
    ASSERT_EQ(audio.size(), 13u); // the preroll's silence, then one block a tick
    for (std::size_t i = 1; i < audio.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(audio[i].streamTime, samplesForFrames(frames[i - 1], m.rate));
        if (i + 1 < audio.size() && frames[i] == frames[i - 1] + 1) {
            EXPECT_EQ(audio[i].streamTime + audio[i].count, audio[i + 1].streamTime);
        }
        if (i + 1 < audio.size()) {
            EXPECT_EQ(audio[i].first[0], 2147483520); // 1.5 clamped
            EXPECT_EQ(audio[i].first[1], 2147483520); // mono on both channels
        }
        EXPECT_EQ(audio[i].last[0], -2147483520); // -3 clamped
        EXPECT_EQ(audio[i].last[1], -2147483520);
    }
    EXPECT_EQ(audio.back().first[0], 0); // NaN
}

TEST(DeckLinkOutput, ATickWithoutAFreeFrameDropsItsSound) {
    Sim::load(R"({"cards":[{}]})");
    DeckLinkOutput output(optionsWith(KeyingMode::None, 2));
    const VideoMode m = mode("1080p25");
    ASSERT_TRUE(output.start(m));
    Picture picture(m, 2, 1);
    std::vector<float> samples(1920, 0.1f);
    const float* channels[] = {samples.data(), samples.data()};
    const AudioBlock block{channels, 2, 1920, 48000, 0};
    // Without waiting for the card the pool runs dry.
    bool sawDrop = false;
    for (int i = 0; i < 50 && !sawDrop; ++i) {
        const auto dropped = output.status().framesDropped;
        const auto blocks = Sim::audio(0).size();
        output.sendVideo(picture.view);
        output.sendAudio(block);
        if (output.status().framesDropped > dropped) {
            sawDrop = true;
            EXPECT_EQ(Sim::audio(0).size(), blocks);
        }
    }
    EXPECT_TRUE(sawDrop);
}

TEST(DeckLinkOutput, LateSchedulingJumpsTwoFramesAhead) {
    Sim::load(R"({"cards":[{}]})");
    DeckLinkOutput output(optionsWith(KeyingMode::None, 3));
    const VideoMode m = mode("720p50");
    ASSERT_TRUE(output.start(m));
    Picture picture(m, 2, 1);
    for (int tick = 0; tick < 5; ++tick) {
        ASSERT_TRUE(output.waitReady(2000));
        output.sendVideo(picture.view);
    }
    const std::int64_t next = Sim::lastScheduled(0) + 1;
    const auto lateBefore = output.status().framesLate;
    // The render thread stalls until the card has passed the next slot.
    ASSERT_TRUE(waitUntil([&] { return Sim::position(0) >= next + 2; }, 5000));
    const std::int64_t before = Sim::position(0);
    output.sendVideo(picture.view);
    const std::int64_t after = Sim::position(0);
    // Scheduled two slots past the position the output saw, the missed slots counted late.
    const std::int64_t seen = Sim::lastScheduled(0) - 2;
    EXPECT_GE(seen, before);
    EXPECT_LE(seen, after);
    EXPECT_EQ(output.status().framesLate - lateBefore, seen - next + 1);
}

TEST(DeckLinkOutput, KeyingLevelsAndFormats) {
    struct Case {
        KeyingMode keying;
        std::int32_t level, applied;
    };
    for (const Case c : {Case{KeyingMode::Internal, 300, 255}, Case{KeyingMode::External, -5, 0},
                         Case{KeyingMode::Internal, 128, 128}}) {
        SCOPED_TRACE(c.level);
        Sim::load(R"({"cards":[{}]})");
        auto options = optionsWith(c.keying);
        options.keyLevel = c.level;
        DeckLinkOutput output(options);
        EXPECT_EQ(output.frameFormat().format, PixelFormat::BGRA);
        EXPECT_FALSE(output.frameFormat().unpremultiply);
        ASSERT_TRUE(output.start(mode("1080i50")));
        bool enabled = false;
        EXPECT_EQ(Sim::keyerLevel(0, &enabled), c.applied);
        EXPECT_TRUE(enabled);
        std::int64_t played = 0;
        ASSERT_TRUE(waitUntil([&] {
            Sim::lastFrame(0, &played);
            return played >= 1;
        }));
        const auto black = Sim::lastFrame(0);
        EXPECT_TRUE(std::all_of(black.begin(), black.begin() + 1920 * 4, [](std::uint8_t b) { return b == 0; }));
        output.stop();
        Sim::keyerLevel(0, &enabled);
        EXPECT_FALSE(enabled);
    }
    EXPECT_EQ(DeckLinkOutput(optionsWith()).frameFormat().format, PixelFormat::UYVY);
}

TEST(DeckLinkOutput, StartLineNamesThe3GLevelOnlyFor3GModes) {
    struct Case {
        const char* mode;
        bool levelA;
        const char* text;
    };
    for (const Case c : {Case{"1080p50", false, "DeckLink #0 started: 1080p 50 (UYVY, 3G Level B, driver API 16.x)"},
                         Case{"1080p50", true, "DeckLink #0 started: 1080p 50 (UYVY, 3G Level A, driver API 16.x)"},
                         Case{"1080i50", true, "DeckLink #0 started: 1080i 50 (UYVY, driver API 16.x)"},
                         Case{"1080p30", true, "DeckLink #0 started: 1080p 30 (UYVY, driver API 16.x)"},
                         Case{"720p60", true, "DeckLink #0 started: 720p 60 (UYVY, driver API 16.x)"}}) {
        SCOPED_TRACE(c.mode);
        Sim::load(R"({"cards":[{}]})");
        auto options = optionsWith(KeyingMode::None, 2);
        options.sdiLevelA = c.levelA;
        DeckLinkOutput output(options);
        ASSERT_TRUE(output.start(mode(c.mode)));
        EXPECT_TRUE(logged(c.text)) << c.text;
        bool levelA = !c.levelA;
        Sim::levelWrites(0, &levelA);
        EXPECT_EQ(levelA, c.levelA); // written on every start
    }
    Sim::load(R"({"cards":[{"output":"11.5-14.2"}]})");
    DeckLinkOutput older(optionsWith(KeyingMode::External, 2));
    ASSERT_TRUE(older.start(mode("720p50")));
    EXPECT_TRUE(logged("DeckLink #0 started: 720p 50 (BGRA, external key, driver API 11.5-14.2)"));
}

TEST(DeckLinkOutput, RestartsAndStopsWithoutLateCallbacks) {
    for (const char* generation : {"16.x", "14.3-15.x", "11.5-14.2"}) {
        SCOPED_TRACE(generation);
        Sim::load(std::string(R"({"cards":[{"output":")") + generation + R"("}]})");
        DeckLinkOutput output(optionsWith(KeyingMode::None, 2));
        const VideoMode m = mode("720p60");
        Picture picture(m, 2, 3);
        for (int run = 0; run < 3; ++run) {
            ASSERT_TRUE(output.start(m));
            for (int tick = 0; tick < 5; ++tick) {
                ASSERT_TRUE(output.waitReady(2000));
                output.sendVideo(picture.view);
            }
        }
        output.stop();
        EXPECT_EQ(output.status().framesOut, 5);
    }
}

} // namespace
} // namespace qn::scanout::test
