// The DeckLink input against the simulated driver's capture.

#include "DeckLinkTestSupport.h"

#include <qn/scanout/DeckLinkApi.h>
#include <qn/scanout/DeckLinkInput.h>
#include <qn/web/Log.h>

#include "qn/test/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace qn::scanout::test {
namespace {

using qn::test::waitUntil;

struct Captured {
    std::mutex lock;
    InputVideoFrame last;
    std::atomic<std::int64_t> pictures{0};
    std::int32_t samples = 0;
    float left = 0, right = 0;
    std::int32_t rate = 0;
    std::atomic<std::int64_t> calls{0};

    InputVideoCallback video() {
        return [this](const InputVideoFrame& frame) {
            ++calls;
            std::lock_guard guard(lock);
            last = frame;
            last.data = nullptr;
            ++pictures;
        };
    }
    InputAudioCallback audio() {
        return [this](const InputAudio& audio) {
            ++calls;
            std::lock_guard guard(lock);
            samples = audio.samplesPerChannel;
            rate = audio.sampleRate;
            left = audio.channels[0][0];
            right = audio.channels[1][0];
        };
    }
    InputVideoFrame lastFrame() {
        std::lock_guard guard(lock);
        return last;
    }
};

DeckLinkInput::Options inputOptions(const std::string& format, const std::string& fallback = "1080p50") {
    DeckLinkInput::Options options;
    options.format = format;
    options.fallbackFormat = fallback;
    return options;
}

int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message == text) ++n;
    return n;
}

TEST(DeckLinkInput, DetectsTheSignalAndDeliversUyvyWithSound) {
    Sim::load(R"({"cards":[{"signal":"1080i50"}]})");
    Captured got;
    DeckLinkInput input(inputOptions("auto"));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    EXPECT_TRUE(logCount("DeckLink input #0 started (format detection, driver API 16.x)") == 1);
    ASSERT_TRUE(waitUntil([&] { return input.status().state == InputReceiving; }));
    EXPECT_EQ(logCount("DeckLink input #0: signal is 1080i50"), 1);
    EXPECT_EQ(input.status().description, "1080i50 (1920x1080), audio 2 ch");
    ASSERT_TRUE(waitUntil([&] { return got.lastFrame().width == 1920 && got.samples > 0; }));
    const auto frame = got.lastFrame();
    EXPECT_EQ(frame.format, PixelFormat::UYVY);
    EXPECT_EQ(frame.height, 1080);
    EXPECT_EQ(frame.stride, 3840);
    EXPECT_EQ(frame.size, 3840 * 1080);
    EXPECT_TRUE(frame.opaque);
    EXPECT_FALSE(frame.straightAlpha);
    EXPECT_EQ(frame.bt709, 1);
    EXPECT_EQ(frame.rate, (FrameRate{25, 1}));
    EXPECT_TRUE(frame.interlaced);
    std::lock_guard guard(got.lock);
    EXPECT_EQ(got.samples, 1920);
    EXPECT_EQ(got.rate, 48000);
}

TEST(DeckLinkInput, ReportsNoSignalOncePerLossAndSdFrames) {
    Sim::load(R"({"cards":[{"signal":"1080i50"}]})");
    Captured got;
    DeckLinkInput input(inputOptions("1080i50"));
    ASSERT_TRUE(input.start(got.video(), nullptr));
    ASSERT_TRUE(waitUntil([&] { return input.status().state == InputReceiving; }));
    Sim::setSignal(0, "");
    ASSERT_TRUE(waitUntil([&] { return input.status().message == "no signal"; }));
    const std::int64_t pictures = got.pictures;
    // More frames without a source say nothing more and hand nothing on.
    const auto framesIn = input.status().framesIn;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(input.status().framesIn, framesIn);
    EXPECT_EQ(logCount("DeckLink input #0: no signal"), 1);
    EXPECT_GE(got.pictures, pictures);
    Sim::setSignal(0, "1080i50");
    ASSERT_TRUE(waitUntil([&] { return input.status().state == InputReceiving; }));
    EXPECT_EQ(logCount("DeckLink input #0: receiving 1080i 50 (1920x1080), audio 2 ch"), 2);
    input.stop();

    // An SD signal found by detection: Rec. 601 frames.
    Sim::load(R"({"cards":[{"signal":"PAL"}]})");
    Captured sd;
    DeckLinkInput detecting(inputOptions("auto"));
    ASSERT_TRUE(detecting.start(sd.video(), nullptr));
    ASSERT_TRUE(waitUntil([&] { return sd.lastFrame().height == 576; }));
    EXPECT_EQ(sd.lastFrame().bt709, 0);
    EXPECT_EQ(sd.lastFrame().width, 720);
    EXPECT_EQ(detecting.status().description, "PAL (720x576), audio 2 ch");
}

TEST(DeckLinkInput, StartFailures) {
    struct Case {
        const char* name;
        const char* cards;
        std::string format;
        std::string fallback;
        std::string message;
    };
    const Case cases[] = {
        {"no card", R"({"cards":[]})", "auto", "1080p50", "DeckLink device not found"},
        {"output connector", R"({"cards":[{"input":"","videoIOSupport":2}]})", "auto", "1080p50",
         "connector is configured as output (change it in Blackmagic Desktop Video Setup)"},
        {"no input revision", R"({"cards":[{"input":"","attributes":false}]})", "auto", "1080p50",
         "device has no input supported by this Desktop Video version"},
        {"no detection", R"({"cards":[{"formatDetection":false}]})", "auto", "1080p50",
         "this device cannot detect the input format: choose the format in the channel settings"},
        {"HD card, UHD format", R"({"cards":[{"modes":["1080i50","1080p25"]}]})", "2160p60", "1080p50",
         "device cannot capture 2160p 60"},
        {"enable fails", R"({"cards":[{"fail":["EnableVideoInput"]}]})", "1080i50", "1080p50",
         "EnableVideoInput failed (in use by another application, or the connector is set to output?)"},
        {"streams fail", R"({"cards":[{"fail":["StartStreams"]}]})", "1080i50", "1080p50", "StartStreams failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sim::load(c.cards);
        DeckLinkInput input(inputOptions(c.format, c.fallback));
        EXPECT_FALSE(input.start(nullptr, nullptr));
        EXPECT_EQ(input.status().state, InputError);
        EXPECT_EQ(input.status().message, c.message);
        input.stop();
        EXPECT_EQ(input.status().message, c.message);
    }
    const auto calls = Sim::calls(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"EnableVideoInput", "EnableAudioInput", "SetCallback", "StartStreams",
                                               "StopStreams", "SetCallback(null)", "DisableAudioInput",
                                               "DisableVideoInput"}));
}

TEST(DeckLinkInput, DetectionWithAnUnsupportedFallbackOpensTheFirstTableMode) {
    Sim::load(R"({"cards":[{"modes":["1080i50","720p50"],"signal":"720p50"}]})");
    Captured got;
    DeckLinkInput input(inputOptions("auto", "2160p50"));
    ASSERT_TRUE(input.start(got.video(), nullptr));
    ASSERT_TRUE(waitUntil([&] { return input.status().state == InputReceiving; }));
    EXPECT_EQ(input.status().description, "720p 50 (1280x720), audio 2 ch"); // no change was needed
}

TEST(DeckLinkInput, ExtremeSamplesBecomeFullScaleAndRgbIsNotedOnce) {
    Sim::load(R"({"cards":[{"signal":"1080p25"}]})");
    Sim::extremeAudio(0, true);
    Sim::setSignal(0, "1080p25", decklink::bmdDetectedVideoInputRGB444);
    Captured got;
    DeckLinkInput input(inputOptions("auto", "1080i50"));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(got.lock);
        return got.samples > 0 && got.last.width == 1920;
    }));
    {
        std::lock_guard guard(got.lock);
        EXPECT_EQ(got.left, 1.0f);
        EXPECT_EQ(got.right, -1.0f);
    }
    EXPECT_EQ(logCount("DeckLink input #0: RGB 4:4:4 signal, captured as YCbCr 4:2:2"), 1);
}

TEST(DeckLinkInput, NoCallbackAfterStopAndStopKeepsTheDescription) {
    for (const char* generation : {"16.x", "14.3-15.x", "11.5-14.2"}) {
        SCOPED_TRACE(generation);
        Sim::load(std::string(R"({"cards":[{"input":")") + generation + R"(","signal":"720p60"}]})");
        Captured got;
        DeckLinkInput input(inputOptions("720p60"));
        ASSERT_TRUE(input.start(got.video(), got.audio()));
        ASSERT_TRUE(waitUntil([&] { return got.pictures > 2; }));
        input.stop();
        const auto calls = got.calls.load();
        EXPECT_EQ(input.status().state, InputStopped);
        EXPECT_EQ(input.status().message, "");
        EXPECT_EQ(input.status().description, "720p 60 (1280x720), audio 2 ch");
        // Several frame times pass without a callback.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(got.calls.load(), calls);
        EXPECT_EQ(input.cpuSeconds(), -1.0);
    }
}

// stop() from a callback runs on the driver's thread, inside the callback the
// stop waits for: refused in every driver generation, the capture runs on.
TEST(DeckLinkInput, StopFromACallbackIsRefused) {
    for (const char* generation : {"16.x", "14.3-15.x", "11.5-14.2"}) {
        SCOPED_TRACE(generation);
        Sim::load(std::string(R"({"cards":[{"input":")") + generation + R"(","signal":"720p60"}]})");
        const int refusedBefore = logCount("DeckLink input #0: stop called from its own thread; ignored");
        std::atomic<int> pictures{0};
        std::atomic<int> sounds{0};
        DeckLinkInput input(inputOptions("720p60"));
        ASSERT_TRUE(input.start(
            [&](const InputVideoFrame&) {
                if (pictures.fetch_add(1) == 0) input.stop();
            },
            [&](const InputAudio&) {
                if (sounds.fetch_add(1) == 0) input.stop();
            }));
        ASSERT_TRUE(waitUntil([&] { return pictures > 3 && sounds > 3; }));
        EXPECT_EQ(input.status().state, InputReceiving);
        EXPECT_EQ(logCount("DeckLink input #0: stop called from its own thread; ignored"), refusedBefore + 2);
        input.stop();
        EXPECT_EQ(input.status().state, InputStopped);
    }
}

} // namespace
} // namespace qn::scanout::test
