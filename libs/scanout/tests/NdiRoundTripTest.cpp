// NdiOutput and NdiInput against the test runtime on loopback, in one process
// and between two.

#include "NdiTestSupport.h"

#include <qn/scanout/NdiInput.h>
#include <qn/scanout/NdiOutput.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Log.h>

#include "qn/test/TempFolder.h"
#include "qn/test/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace qn::scanout::test {
namespace {

using qn::test::waitUntil;

struct Received {
    InputVideoFrame frame;
    std::vector<std::uint8_t> bytes;
};

// Keeps what an input hands on.
struct Collector {
    std::mutex lock;
    std::vector<Received> pictures;
    std::vector<std::vector<float>> sound; // per channel, appended
    std::int32_t soundRate = 0;

    InputVideoCallback video() {
        return [this](const InputVideoFrame& frame) {
            std::lock_guard guard(lock);
            pictures.push_back({frame, std::vector<std::uint8_t>(frame.data, frame.data + frame.size)});
            pictures.back().frame.data = nullptr;
        };
    }
    InputAudioCallback audio() {
        return [this](const InputAudio& audio) {
            std::lock_guard guard(lock);
            sound.resize(std::size_t(audio.channelCount));
            soundRate = audio.sampleRate;
            for (int c = 0; c < audio.channelCount; ++c)
                sound[std::size_t(c)].insert(sound[std::size_t(c)].end(), audio.channels[c],
                                             audio.channels[c] + audio.samplesPerChannel);
        };
    }
    std::size_t pictureCount() {
        std::lock_guard guard(lock);
        return pictures.size();
    }
    std::size_t soundSamples() {
        std::lock_guard guard(lock);
        return sound.empty() ? 0 : sound[0].size();
    }
    Received lastPicture() {
        std::lock_guard guard(lock);
        return pictures.back();
    }
};

// A UYVY (or UYVA) picture whose every byte depends on its place.
struct Picture {
    std::vector<std::uint8_t> bytes;
    FrameView view;
    Picture(int width, int height, bool alpha, std::uint8_t seed = 0) {
        const std::size_t stride = std::size_t(width) * 2;
        bytes.resize(stride * std::size_t(height) + (alpha ? std::size_t(width) * std::size_t(height) : 0));
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t((i * 7 + seed) % 251);
        view.format = alpha ? PixelFormat::UYVA : PixelFormat::UYVY;
        view.width = width;
        view.height = height;
        view.data = bytes.data();
        view.size = bytes.size();
        view.stride = stride;
    }
    // One flat colour: Y, U, V and alpha.
    void fill(std::uint8_t y, std::uint8_t u, std::uint8_t v, std::uint8_t a) {
        const std::size_t rows = std::size_t(view.stride) * std::size_t(view.height);
        for (std::size_t i = 0; i < rows; i += 4) {
            bytes[i] = u;
            bytes[i + 1] = y;
            bytes[i + 2] = v;
            bytes[i + 3] = y;
        }
        for (std::size_t i = rows; i < bytes.size(); ++i) bytes[i] = a;
    }
};

NdiInput::Options inputFor(const std::string& source, bool fastest) {
    NdiInput::Options options;
    options.source = source;
    options.fastestColor = fastest;
    options.receiverName = "tests";
    return options;
}

// Sends the picture (and a block of sound) every few milliseconds until the
// condition holds or the time is up.
template <typename Condition>
bool feedUntil(NdiOutput& output, const FrameView& view, const AudioBlock* audio, Condition&& condition,
               int timeoutMs = 10000) {
    return waitUntil(
        [&] {
            output.sendVideo(view);
            if (audio) output.sendAudio(*audio);
            return condition();
        },
        timeoutMs, 10);
}

int countLog(const std::string& text) {
    int n = 0;
    for (const auto& e : recentLogEntries(4000))
        if (e.message == text) ++n;
    return n;
}

std::string uniqueName(const char* base) {
    static std::atomic<int> next{0};
    return std::string(base) + " " + std::to_string(::getpid()) + "-" + std::to_string(++next);
}

TEST(NdiOutput, FreshOutputAndPictureFormats) {
    testRuntime();
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "alpha" : "no alpha");
        NdiOutput output({uniqueName("Formats"), "", alpha});
        EXPECT_TRUE(output.wantsFrame());
        EXPECT_EQ(output.status().connections, 0);
        const FrameFormat format = output.frameFormat();
        EXPECT_EQ(format.format, alpha ? PixelFormat::UYVA : PixelFormat::UYVY);
        EXPECT_EQ(format.unpremultiply, alpha);
        ASSERT_TRUE(output.start(customVideoMode(64, 36, {25, 1})));
        EXPECT_EQ(output.status().state, OutputRunning);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(output.bufferBytes(i), std::size_t(64 * 36 * (alpha ? 3 : 2)));
        output.stop();
        EXPECT_EQ(output.status().state, OutputStopped);
    }
}

// The channel retries a failed output every 10 s: a retry that fails alike
// keeps its status and logs nothing new.
TEST(NdiOutput, ARetryThatFailsAlikeLogsNothingNew) {
    testRuntime();
    NdiOutput output({"", "", false}); // the runtime makes no sender without a name
    const int before = countLog("NDI '': send_create failed");
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_FALSE(output.start(customVideoMode(64, 36, {25, 1})));
        EXPECT_EQ(output.status().state, OutputError);
        EXPECT_EQ(output.status().message, "send_create failed");
        output.stop();
    }
    EXPECT_EQ(countLog("NDI '': send_create failed"), before + 1);
}

TEST(NdiRoundTrip, PicturesAndSoundArriveUnchanged) {
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "UYVA" : "UYVY");
        const std::string name = uniqueName("Exact");
        NdiOutput output({name, "", alpha});
        ASSERT_TRUE(output.start(customVideoMode(64, 36, {25, 1})));
        Collector got;
        NdiInput input(inputFor(name, true));
        ASSERT_TRUE(input.start(got.video(), got.audio()));

        Picture picture(64, 36, alpha, 3);
        std::vector<float> left(1920), right(1920);
        for (std::size_t i = 0; i < left.size(); ++i) {
            left[i] = float(i) / 1920.0f;
            right[i] = -float(i) / 3840.0f;
        }
        const float* channels[] = {left.data(), right.data()};
        const AudioBlock block{channels, 2, 1920, 48000, 0};
        ASSERT_TRUE(feedUntil(output, picture.view, &block,
                              [&] { return got.pictureCount() >= 2 && got.soundSamples() >= 3840; }));
        input.stop();

        const Received last = got.lastPicture();
        EXPECT_EQ(last.frame.format, alpha ? PixelFormat::UYVA : PixelFormat::UYVY);
        EXPECT_EQ(last.frame.width, 64);
        EXPECT_EQ(last.frame.height, 36);
        EXPECT_EQ(last.frame.stride, 128);
        EXPECT_EQ(last.frame.size, alpha ? 36 * (128 + 64) : 36 * 128);
        EXPECT_EQ(last.frame.opaque, !alpha);
        EXPECT_TRUE(last.frame.straightAlpha);
        EXPECT_EQ(last.frame.bt709, 0);
        EXPECT_EQ(last.frame.rate, (FrameRate{25, 1}));
        EXPECT_FALSE(last.frame.interlaced);
        EXPECT_EQ(last.bytes, picture.bytes);
        EXPECT_EQ(input.status().description, alpha ? "64x36 25p, alpha" : "64x36 25p");

        std::lock_guard guard(got.lock);
        ASSERT_EQ(got.sound.size(), 2u);
        EXPECT_EQ(got.soundRate, 48000);
        // Whole blocks, each the one sent.
        for (std::size_t i = 0; i < got.sound[0].size(); ++i) {
            ASSERT_EQ(got.sound[0][i], left[i % 1920]) << i;
            ASSERT_EQ(got.sound[1][i], right[i % 1920]) << i;
        }
    }
}

TEST(NdiRoundTrip, ReceivedAsBgraByDefault) {
    struct Case {
        bool alpha;
        std::uint8_t a;
    };
    for (const Case c : {Case{false, 0}, Case{true, 100}}) {
        SCOPED_TRACE(c.alpha ? "UYVA" : "UYVY");
        const std::string name = uniqueName("Bgra");
        NdiOutput output({name, "", c.alpha});
        ASSERT_TRUE(output.start(customVideoMode(32, 16, {50, 1})));
        Collector got;
        NdiInput input(inputFor(name, false));
        ASSERT_TRUE(input.start(got.video(), nullptr));
        Picture picture(32, 16, c.alpha);
        picture.fill(81, 90, 240, c.a); // about pure red in BT.601
        ASSERT_TRUE(feedUntil(output, picture.view, nullptr, [&] { return got.pictureCount() >= 1; }));
        input.stop();
        const Received last = got.lastPicture();
        EXPECT_EQ(last.frame.format, PixelFormat::BGRA);
        EXPECT_EQ(last.frame.stride, 32 * 4);
        EXPECT_EQ(last.frame.size, 16 * 32 * 4);
        EXPECT_EQ(last.frame.opaque, !c.alpha);
        EXPECT_TRUE(last.frame.straightAlpha);
        ASSERT_EQ(last.bytes.size(), std::size_t(16 * 32 * 4));
        EXPECT_LE(last.bytes[0], 2);   // blue
        EXPECT_LE(last.bytes[1], 2);   // green
        EXPECT_GE(last.bytes[2], 252); // red
        EXPECT_EQ(last.bytes[3], c.alpha ? 100 : 255);
    }
}

TEST(NdiRoundTrip, InterlacedModeIsAnnouncedInterleavedAtTheFrameRate) {
    const auto mode = findVideoMode("1080i50");
    ASSERT_TRUE(mode && mode->interlaced);
    const std::string name = uniqueName("Interlaced");
    NdiOutput output({name, "", false});
    ASSERT_TRUE(output.start(*mode));
    Collector got;
    NdiInput input(inputFor(name, true));
    ASSERT_TRUE(input.start(got.video(), nullptr));
    Picture picture(1920, 1080, false);
    ASSERT_TRUE(feedUntil(output, picture.view, nullptr, [&] { return got.pictureCount() >= 1; }));
    input.stop();
    const Received last = got.lastPicture();
    EXPECT_TRUE(last.frame.interlaced);
    EXPECT_EQ(last.frame.rate, (FrameRate{25, 1}));
    EXPECT_EQ(last.frame.bt709, 1);
    EXPECT_EQ(input.status().description, "1920x1080 50i");
}

TEST(NdiOutput, TwoPicturesBeforeTheSendThreadWakesDropOne) {
    const auto& runtime = testRuntime();
    const std::string name = uniqueName("Drops");
    NdiOutput output({name, "", false});
    ASSERT_TRUE(output.start(customVideoMode(16, 8, {25, 1})));
    NDIlib_send_instance_t sender = runtime.lastSender();
    ASSERT_NE(sender, nullptr);
    runtime.pause(sender, true);
    Picture picture(16, 8, false);
    output.sendVideo(picture.view); // held by the runtime
    ASSERT_TRUE(waitUntil([&] { return output.status().framesOut == 1; }));
    output.sendVideo(picture.view); // the send thread waits with it for the held one
    ASSERT_TRUE(runtime.waitBlocked(sender, 5000));
    output.sendVideo(picture.view); // pending
    output.sendVideo(picture.view); // replaces it
    EXPECT_EQ(output.status().framesDropped, 1);
    runtime.pause(sender, false);
    EXPECT_TRUE(waitUntil([&] { return output.status().framesOut == 3; }));
    EXPECT_EQ(output.status().framesDropped, 1);
}

TEST(NdiOutput, CountsConnectionsAndCarriesTallyBack) {
    const auto& runtime = testRuntime();
    const std::string name = uniqueName("Connections");
    NdiOutput output({name, "", false});
    ASSERT_TRUE(output.start(customVideoMode(16, 8, {25, 1})));
    Picture picture(16, 8, false);
    output.sendVideo(picture.view);
    ASSERT_TRUE(waitUntil([&] { return output.status().framesOut >= 1; }));
    EXPECT_EQ(output.status().connections, 0);
    EXPECT_FALSE(output.status().tallyProgram);

    NDIlib_recv_create_v3_t create{};
    create.source_to_connect_to.p_ndi_name = name.c_str();
    create.p_ndi_recv_name = "tally";
    NDIlib_recv_instance_t receiver = runtime.ndi->recv_create_v3(&create);
    ASSERT_NE(receiver, nullptr);
    const NDIlib_tally_t onProgram{true, false};
    runtime.ndi->recv_set_tally(receiver, &onProgram);
    EXPECT_TRUE(feedUntil(output, picture.view, nullptr, [&] {
        const auto status = output.status();
        return status.connections == 1 && status.tallyProgram && !status.tallyPreview;
    }));
    runtime.ndi->recv_destroy(receiver);
    // Polled at most every tenth picture while connected, then after every one.
    EXPECT_TRUE(feedUntil(output, picture.view, nullptr, [&] { return output.status().connections == 0; }));
    NDIlib_recv_instance_t again = runtime.ndi->recv_create_v3(&create);
    ASSERT_TRUE(waitUntil([&] { return runtime.ndi->recv_get_no_connections(again) == 1; }));
    // At 0 every picture polls: a picture after the sender has taken the
    // connection (its accept runs apart from the receiver's connect) sees it.
    EXPECT_TRUE(feedUntil(output, picture.view, nullptr, [&] { return output.status().connections == 1; }));
    runtime.ndi->recv_destroy(again);
}

TEST(NdiInput, DescribesAndHandsOnWhatTheSourceSends) {
    struct Case {
        const char* name;
        NDIlib_video_frame_v2_t frame;
        bool fastest;
        std::string description;
        PixelFormat format;
        bool opaque;
        FrameRate rate;
        std::int64_t size;
    };
    const Case cases[] = {
        {"NTSC interleaved", rawFrame(1920, 1080, NDIlib_FourCC_video_type_UYVY, 30000, 1001,
                                      NDIlib_frame_format_type_interleaved),
         true, "1920x1080 59.94i", PixelFormat::UYVY, true, {30000, 1001}, 1080 * 3840},
        {"UYVA 720p", rawFrame(1280, 720, NDIlib_FourCC_video_type_UYVA, 50, 1), true, "1280x720 50p, alpha",
         PixelFormat::UYVA, false, {50, 1}, 720 * 3840},
        {"BGRX", rawFrame(64, 36, NDIlib_FourCC_video_type_BGRX, 25, 1), false, "64x36 25p", PixelFormat::BGRA, true,
         {25, 1}, 36 * 256},
        {"rate 0/0", rawFrame(64, 36, NDIlib_FourCC_video_type_BGRA, 0, 0), false, "64x36 0p, alpha",
         PixelFormat::BGRA, false, {50, 1}, 36 * 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = uniqueName("Raw");
        RawSender sender(name);
        Collector got;
        NdiInput input(inputFor(name, c.fastest));
        ASSERT_TRUE(input.start(got.video(), nullptr));
        ASSERT_TRUE(waitUntil([&] {
            sender.send(c.frame);
            return got.pictureCount() >= 1;
        }, 10000, 20));
        input.stop();
        const Received last = got.lastPicture();
        EXPECT_EQ(input.status().description, c.description);
        EXPECT_EQ(last.frame.format, c.format);
        EXPECT_EQ(last.frame.opaque, c.opaque);
        EXPECT_TRUE(last.frame.straightAlpha);
        EXPECT_EQ(last.frame.rate, c.rate);
        EXPECT_EQ(last.frame.size, c.size);
        std::lock_guard guard(got.lock);
        for (std::size_t i = 0; i < got.pictures.size(); ++i) EXPECT_EQ(got.pictures[i].frame.sequence, std::int64_t(i));
    }
}

TEST(NdiInput, FaultyPicturesAreNotHandedOn) {
    const auto& runtime = testRuntime();
    const std::string name = uniqueName("Faulty");
    RawSender sender(name);
    Collector got;
    NdiInput input(inputFor(name, true));
    ASSERT_TRUE(input.start(got.video(), nullptr));
    const auto good = rawFrame(64, 36, NDIlib_FourCC_video_type_BGRA, 25, 1);
    ASSERT_TRUE(waitUntil([&] {
        sender.send(good);
        return got.pictureCount() >= 1;
    }, 10000, 20));
    struct Forged {
        std::int32_t width, height, stride;
    };
    // A stride shorter than a row, no width, no height, too wide, too high.
    for (const Forged f : {Forged{64, 36, 200}, Forged{0, 36, 256}, Forged{64, 0, 256}, Forged{16385, 1, 65540},
                           Forged{1, 16385, 4}}) {
        runtime.forge(sender.handle(), f.width, f.height, f.stride);
        sender.send(good, 0x11);
    }
    sender.send(good, 0xEE);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard guard(got.lock);
        return got.pictures.back().bytes[0] == 0xEE;
    }));
    input.stop();
    std::lock_guard guard(got.lock);
    for (const auto& picture : got.pictures) {
        EXPECT_EQ(picture.frame.width, 64);
        EXPECT_EQ(picture.frame.height, 36);
        EXPECT_EQ(picture.frame.stride, 256);
        EXPECT_NE(picture.bytes[0], 0x11);
    }
    // Counted all the same: they did arrive.
    EXPECT_EQ(input.status().framesIn, std::int64_t(got.pictures.size()) + 5);
}

TEST(NdiInput, ReportsLossAndReceivesAgain) {
    const std::string name = uniqueName("Loss");
    auto sender = std::make_unique<RawSender>(name);
    Collector got;
    NdiInput input(inputFor(name, false));
    ASSERT_TRUE(input.start(got.video(), nullptr));
    EXPECT_TRUE(waitUntil([&] { return input.status().message == "looking for the source on the network"; }));
    const auto frame = rawFrame(32, 16, NDIlib_FourCC_video_type_BGRX, 25, 1);
    ASSERT_TRUE(waitUntil([&] {
        sender->send(frame);
        return input.status().state == InputReceiving;
    }, 10000, 20));
    EXPECT_EQ(input.status().message, "");

    // Connected, but no picture for more than two seconds.
    EXPECT_TRUE(waitUntil([&] { return input.status().message == "source sends no video"; }, 10000, 20));
    EXPECT_EQ(input.status().state, InputWaiting);
    ASSERT_TRUE(waitUntil([&] {
        sender->send(frame);
        return input.status().state == InputReceiving;
    }, 10000, 20));

    sender.reset();
    EXPECT_TRUE(
        waitUntil([&] { return input.status().message == "source disconnected, waiting for it"; }, 10000, 20));
    EXPECT_EQ(input.status().state, InputWaiting);
    input.stop();
    EXPECT_EQ(input.status().state, InputStopped);
    EXPECT_EQ(input.status().description, "32x16 25p");
}

TEST(NdiInput, SearchesTheExtraAddressesAndTriesTheNextUrl) {
    const auto& runtime = testRuntime();
    const std::string name = uniqueName("Remote");
    // Outside the public group: found only at the extra addresses.
    RawSender sender(name, "studio");
    const std::string first = runtime.senderUrl(sender.handle());
    const std::string second = runtime.listenMore(sender.handle());
    Collector got;
    auto options = inputFor(name, false);
    options.extraIps = first + "; " + second;
    NdiInput input(options);
    ASSERT_TRUE(input.start(got.video(), nullptr));
    const std::string looking = "looking for the source on the network and on " + first + "," + second;
    EXPECT_TRUE(waitUntil([&] { return input.status().message == looking; })) << input.status().message;
    const auto frame = rawFrame(32, 16, NDIlib_FourCC_video_type_BGRX, 25, 1);
    ASSERT_TRUE(waitUntil([&] {
        sender.send(frame);
        return got.pictureCount() >= 1;
    }, 10000, 20));
    // The first address turns receivers away from now on but still answers searches.
    runtime.refuse(sender.handle(), first.c_str());
    std::size_t before = 0;
    ASSERT_TRUE(waitUntil([&] {
        sender.send(frame);
        const std::size_t now = got.pictureCount();
        if (before == 0) before = now;
        return now > before + 2;
    }, 15000, 20));
    input.stop();
}

// stop() from a callback would join the receive thread from itself: refused,
// the input receives on.
TEST(NdiInput, StopFromACallbackIsRefused) {
    const std::string name = uniqueName("Self stop");
    RawSender sender(name);
    std::atomic<int> pictures{0};
    NdiInput input(inputFor(name, false));
    ASSERT_TRUE(input.start(
        [&](const InputVideoFrame&) {
            if (pictures.fetch_add(1) == 0) input.stop();
        },
        nullptr));
    const auto frame = rawFrame(32, 16, NDIlib_FourCC_video_type_BGRX, 25, 1);
    ASSERT_TRUE(waitUntil([&] {
        sender.send(frame);
        return pictures >= 3;
    }, 10000, 20));
    EXPECT_EQ(input.status().state, InputReceiving);
    EXPECT_EQ(countLog(fmt::format("NDI input '{}': stop called from its own thread; ignored", name)), 1);
    input.stop();
    EXPECT_EQ(input.status().state, InputStopped);
}

TEST(NdiInput, StartFailures) {
    testRuntime();
    NdiInput unnamed(inputFor("", false));
    EXPECT_FALSE(unnamed.start(nullptr, nullptr));
    EXPECT_EQ(unnamed.status().state, InputError);
    EXPECT_EQ(unnamed.status().message, "no NDI source selected");

    auto options = inputFor("Anything", false);
    options.receiverName = "unmakeable"; // the test runtime makes no receiver of this name
    NdiInput input(options);
    EXPECT_TRUE(input.start(nullptr, nullptr));
    EXPECT_TRUE(waitUntil([&] { return input.status().state == InputError; }));
    EXPECT_EQ(input.status().message, "cannot create an NDI receiver");
    input.stop();
}

TEST(NdiRoundTrip, AnotherProcessReceivesTheOutput) {
    const std::string name = uniqueName("Probe");
    NdiOutput output({name, "", false});
    ASSERT_TRUE(output.start(customVideoMode(64, 36, {25, 1})));
    qn::test::TempFolder folder("qn-ndi-probe");
    const auto picturePath = (folder.path() / "last.png").string();
    auto probe = std::async(std::launch::async, [&] {
        return runProgram({QN_NDI_PROBE, "--source=" + name, "--seconds=3", "--picture=" + picturePath});
    });
    Picture picture(64, 36, false);
    std::vector<float> silence(1920, 0.25f);
    const float* channels[] = {silence.data(), silence.data()};
    const AudioBlock block{channels, 2, 1920, 48000, 0};
    bool sawConnection = false;
    // Fed at about 25 frames a second until the probe is done.
    for (int i = 0; i < 1000 && probe.wait_for(std::chrono::milliseconds(40)) != std::future_status::ready; ++i) {
        output.sendVideo(picture.view);
        output.sendAudio(block);
        sawConnection = sawConnection || output.status().connections == 1;
    }
    const auto result = probe.get();
    ASSERT_EQ(result.exitCode, 0);
    const auto json = lastJsonLine(result.out);
    EXPECT_EQ(json.getString("state", ""), "receiving") << result.out;
    EXPECT_EQ(json.getString("description", ""), "64x36 25p");
    EXPECT_GT(json.getInt("framesIn", 0), 0);
    EXPECT_GT(json.getInt("audioSamples", 0), 0);
    EXPECT_EQ(json.getInt("width", 0), 64);
    EXPECT_EQ(json.getInt("height", 0), 36);
    EXPECT_TRUE(sawConnection);
    std::ifstream png(picturePath, std::ios::binary);
    char signature[4] = {};
    png.read(signature, 4);
    EXPECT_EQ(std::string(signature + 1, 3), "PNG");
}

} // namespace
} // namespace qn::scanout::test
