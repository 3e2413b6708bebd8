// The network stream input against ffmpeg senders on 127.0.0.1.

#include <qn/scanout/StreamInput.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <qn/web/Log.h>

#include "Senders.h"
#include "TestTools.h"

namespace qn::scanout {
namespace {

using namespace std::chrono_literals;
using namespace test;

// What the callbacks saw.
struct Received {
    mutable std::mutex mutex;
    std::int64_t frames = 0;
    std::int64_t firstSequence = -1;
    InputVideoFrame last;
    std::uint8_t cb = 0, y = 0, cr = 0; // of the first pixel pair
    std::int64_t samples = 0;
    int channels = 0;
    int rate = 0;

    InputVideoCallback video() {
        return [this](const InputVideoFrame& f) {
            std::lock_guard lock(mutex);
            if (frames++ == 0) firstSequence = f.sequence;
            last = f;
            last.data = nullptr;
            if (f.data && f.size >= 4) {
                cb = f.data[0];
                y = f.data[1];
                cr = f.data[2];
            }
        };
    }
    InputAudioCallback audio() {
        return [this](const InputAudio& a) {
            std::lock_guard lock(mutex);
            samples += a.samplesPerChannel;
            channels = a.channelCount;
            rate = a.sampleRate;
        };
    }
    std::int64_t frameCount() const {
        std::lock_guard lock(mutex);
        return frames;
    }
};

StreamInput::Options optionsFor(const std::string& url) {
    StreamInput::Options o;
    o.url = url;
    o.hardwareDecode = false;
    return o;
}

bool isReceiving(const StreamInput& input) {
    return input.status().state == InputReceiving;
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Red and a tone as MPEG-2 and MP2 in MPEG-TS to `target`.
std::vector<std::string> redTs(const std::string& target, std::vector<std::string> muxer = {"-f", "mpegts"}) {
    auto args = concat(colourSource("red", 320, 240, 25), toneSource(44100));
    args = concat(args, {"-c:v", "mpeg2video", "-q:v", "4", "-c:a", "mp2"});
    args = concat(args, muxer);
    args.push_back(target);
    return args;
}

int countLog(const std::string& text) {
    int n = 0;
    for (const auto& e : recentLogEntries(4000))
        if (e.message.find(text) != std::string::npos) ++n;
    return n;
}

void expectRedPicturesAndSound(const StreamInput& input, const Received& got) {
    {
        std::lock_guard lock(got.mutex);
        EXPECT_EQ(got.last.format, PixelFormat::UYVY);
        EXPECT_EQ(got.last.width, 320);
        EXPECT_EQ(got.last.height, 240);
        EXPECT_GE(got.last.stride, 640);
        EXPECT_EQ(got.last.size, got.last.stride * 240);
        EXPECT_EQ(got.last.bt709, 0);
        EXPECT_EQ(got.last.rate, (FrameRate{25, 1}));
        EXPECT_FALSE(got.last.interlaced);
        // Red in limited-range BT.601: Y 81, Cb 90, Cr 240.
        EXPECT_NEAR(got.y, 81, 3);
        EXPECT_NEAR(got.cb, 90, 3);
        EXPECT_NEAR(got.cr, 240, 3);
    }
    const InputStatus status = input.status();
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.description, "320x240 25p MPEG-2, MP2 44.1 kHz 1 ch");
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard lock(got.mutex);
            return got.samples >= 4800;
        },
        10s));
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.rate, 48000);
}

struct TransportCase {
    const char* name;
    // The sender's arguments and the URL the input opens, for a port.
    std::function<std::vector<std::string>(int)> sender;
    std::function<std::string(int)> url;
    bool udp;
};

class Transports : public ::testing::TestWithParam<TransportCase> {};

TEST_P(Transports, ReceivesPicturesAndSound) {
    const TransportCase& c = GetParam();
    const int port = c.udp ? freeUdpPort() : freeTcpPort();
    Received got;
    StreamInput input(optionsFor(c.url(port)));
    // The listening side first: the input for UDP, the sender otherwise (the
    // input retries every 2 s until the sender listens).
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    Sender sender(c.sender(port));
    ASSERT_TRUE(sender.running());
    ASSERT_TRUE(waitFor([&] { return isReceiving(input) && got.frameCount() >= 5; }, 20s))
        << input.status().message;
    expectRedPicturesAndSound(input, got);
    EXPECT_GE(input.status().framesIn, 5);
    input.stop();
    EXPECT_EQ(input.status().state, InputStopped);
    EXPECT_EQ(input.status().description, "320x240 25p MPEG-2, MP2 44.1 kHz 1 ch");
}

const TransportCase kTransports[] = {
    {"udp", [](int port) { return redTs(fmt::format("udp://127.0.0.1:{}?pkt_size=1316", port)); },
     [](int port) { return fmt::format("udp://127.0.0.1:{}", port); }, true},
    {"tcp", [](int port) { return redTs(fmt::format("tcp://127.0.0.1:{}?listen=1", port)); },
     [](int port) { return fmt::format("tcp://127.0.0.1:{}", port); }, false},
    {"http", [](int port) { return redTs(fmt::format("http://127.0.0.1:{}/live.ts", port), {"-f", "mpegts", "-listen", "1"}); },
     [](int port) { return fmt::format("http://127.0.0.1:{}/live.ts", port); }, false},
    {"srt", [](int port) { return redTs(fmt::format("srt://127.0.0.1:{}?mode=listener&passphrase=correcthorse42", port)); },
     [](int port) { return fmt::format("srt://127.0.0.1:{}?mode=caller&passphrase=correcthorse42", port); }, true},
};

INSTANTIATE_TEST_SUITE_P(StreamInput, Transports, ::testing::ValuesIn(kTransports),
                         [](const auto& param) { return std::string(param.param.name); });

// The SRT secret never reaches the log; the stream is still named.
TEST(StreamInput, SecretsStayOutOfTheLog) {
    const int port = freeUdpPort();
    StreamInput input(optionsFor(fmt::format("srt://127.0.0.1:{}?mode=caller&passphrase=hushhush1234", port)));
    Received got;
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return input.status().message.starts_with("cannot connect"); }, 15s))
        << input.status().message;
    input.stop();
    EXPECT_EQ(countLog("hushhush1234"), 0);
    EXPECT_GE(countLog(fmt::format("Stream input 'srt://127.0.0.1:{}?mode=caller&passphrase=***'", port)), 1);
}

// A sender that goes away: "stream ended" or "stream lost", a new attempt
// 2 s later without a second "connecting" line, and pictures again once the
// sender is back.
TEST(StreamInput, ReconnectsAfterTheSenderStops) {
    const int port = freeTcpPort();
    const std::string url = fmt::format("tcp://127.0.0.1:{}", port);
    Received got;
    StreamInput input(optionsFor(url));
    auto sender = std::make_unique<Sender>(redTs(url + "?listen=1"));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { return isReceiving(input); }, 20s)) << input.status().message;
    const int connecting = countLog(fmt::format("Stream input '{}': connecting", url));
    EXPECT_EQ(connecting, 1);

    sender.reset();
    ASSERT_TRUE(waitFor([&] { return input.status().state == InputWaiting; }, 10s));
    const std::string lost = input.status().message;
    EXPECT_TRUE(lost == "stream ended, reconnecting" || lost.starts_with("stream lost (")) << lost;

    sender = std::make_unique<Sender>(redTs(url + "?listen=1"));
    const std::int64_t before = got.frameCount();
    ASSERT_TRUE(waitFor([&] { return isReceiving(input) && got.frameCount() > before; }, 20s))
        << input.status().message;
    EXPECT_EQ(countLog(fmt::format("Stream input '{}': connecting", url)), connecting);
    // The new attempt waited its 2 s after the loss.
    LogTime lostAt{}, backAt{};
    for (const auto& e : recentLogEntries(4000)) {
        if (e.message == fmt::format("Stream input '{}': {}", url, lost)) lostAt = e.time;
        if (e.message.starts_with(fmt::format("Stream input '{}': receiving", url))) backAt = e.time;
    }
    EXPECT_GE(backAt - lostAt, std::chrono::milliseconds(1950));
    EXPECT_GT(input.status().framesIn, before); // the count runs on over reconnects

    // A new start counts from 0 again (the one-client sender left with the old connection).
    sender = std::make_unique<Sender>(redTs(url + "?listen=1"));
    Received again;
    ASSERT_TRUE(input.start(again.video(), again.audio()));
    ASSERT_TRUE(waitFor([&] { return again.frameCount() > 0; }, 20s)) << input.status().message;
    input.stop(); // before `again` goes
    EXPECT_EQ(again.firstSequence, 0);
    EXPECT_EQ(input.status().framesIn, again.frameCount());
}

// stop() returns at once while a server accepts and never sends anything.
TEST(StreamInput, StopDoesNotWaitForAMuteServer) {
    MuteServer server;
    StreamInput input(optionsFor(fmt::format("tcp://127.0.0.1:{}", server.port())));
    ASSERT_TRUE(input.start(nullptr, nullptr));
    ASSERT_TRUE(waitFor([&] { return server.accepted(); }, 10s));
    std::this_thread::sleep_for(200ms); // inside the blocking read now
    const auto before = std::chrono::steady_clock::now();
    input.stop();
    // Far below the 10 s of the open and probe deadlines.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_EQ(input.status().state, InputStopped);
}

// stop() from a callback would join its own thread: refused, the input runs on.
TEST(StreamInput, StopFromACallbackIsRefused) {
    const int port = freeUdpPort();
    const std::string url = fmt::format("udp://127.0.0.1:{}", port);
    StreamInput input(optionsFor(url));
    std::atomic<int> calls{0};
    ASSERT_TRUE(input.start(
        [&](const InputVideoFrame&) {
            if (calls.fetch_add(1) == 0) input.stop();
        },
        nullptr));
    Sender sender(redTs(url + "?pkt_size=1316"));
    ASSERT_TRUE(waitFor([&] { return calls.load() >= 3; }, 20s)) << input.status().message;
    EXPECT_EQ(input.status().state, InputReceiving);
    EXPECT_EQ(countLog(fmt::format("Stream input '{}': stop called from its own thread; ignored", url)), 1);
    input.stop();
    EXPECT_EQ(input.status().state, InputStopped);
}

// A 1080i25 stream is described by its field rate.
TEST(StreamInput, InterlacedStreamIsDescribedByFields) {
    const int port = freeUdpPort();
    Received got;
    StreamInput input(optionsFor(fmt::format("udp://127.0.0.1:{}", port)));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    auto args = colourSource("blue", 1920, 1080, 25);
    args = concat(args, {"-c:v", "mpeg2video", "-flags", "+ilme+ildct", "-top", "1", "-q:v", "8", "-f", "mpegts",
                         fmt::format("udp://127.0.0.1:{}?pkt_size=1316", port)});
    Sender sender(args);
    ASSERT_TRUE(waitFor([&] { return isReceiving(input); }, 20s)) << input.status().message;
    EXPECT_EQ(input.status().description, "1920x1080 50i MPEG-2");
    std::lock_guard lock(got.mutex);
    EXPECT_TRUE(got.last.interlaced);
    EXPECT_EQ(got.last.bt709, 1);
    EXPECT_EQ(got.last.width, 1920);
}

// Local files, and wrappers that read them, never go on air.
TEST(StreamInput, RefusesProtocolsThatReadLocalFiles) {
    struct Case {
        const char* url;
        const char* protocol;
    };
    const Case refused[] = {
        {"file:///etc/passwd", "file"},
        {"FILE:///etc/passwd", "file"},
        {"/etc/passwd", "file"},
        {"concat:/tmp/a.ts|/tmp/b.ts", "concat"},
        {"subfile:,start,0,end,0,:/etc/passwd", "subfile"},
        {"data:video/mp2t;base64,R0lGOD", "data"},
        {"pipe:0", "pipe"},
        {"ftp://host/x.ts", "ftp"},
    };
    for (const Case& c : refused) {
        StreamInput input(optionsFor(c.url));
        EXPECT_FALSE(input.start(nullptr, nullptr)) << c.url;
        const InputStatus status = input.status();
        EXPECT_EQ(status.state, InputError) << c.url;
        EXPECT_EQ(status.message, fmt::format("stream protocol '{}' is not allowed", c.protocol)) << c.url;
    }
    for (const char* url : {"rtsp://cam/x", "RTSPS://cam/x", "rtmp://h/a", "rtmps://h/a", "srt://h:1", "rist://h:1",
                            "udp://h:1", "rtp://h:1", "tcp://h:1", "Http://h/x", "https://h/x"})
        EXPECT_TRUE(StreamInput::protocolAllowed(StreamInput::protocolOf(url))) << url;

    StreamInput empty(optionsFor(""));
    EXPECT_FALSE(empty.start(nullptr, nullptr));
    EXPECT_EQ(empty.status().state, InputError);
    EXPECT_EQ(empty.status().message, "no stream URL");
    empty.stop();
    EXPECT_EQ(empty.status().state, InputStopped);
    EXPECT_EQ(empty.status().message, "");
}

// An HLS playlist from the network may not name a local segment; the same
// playlist naming the segment over HTTP plays.
TEST(StreamInput, HlsPlaylistCannotReachLocalFiles) {
    TempFolder folder;
    const auto segment = folder.path() / "seg.ts";
    auto args = concat(colourSource("red", 320, 240, 25), {"-t", "2", "-c:v", "mpeg2video", "-f", "mpegts",
                                                            segment.string()});
    args.erase(args.begin()); // no -re: write the clip at once
    args.insert(args.begin(), {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"});
    ASSERT_EQ(runCommand(args).exitCode, 0);
    FolderServer server(folder.path());
    auto playlist = [&](const std::string& name, const std::string& entry) {
        std::ofstream(folder.path() / name) << "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                                               "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n"
                                            << entry << "\n#EXT-X-ENDLIST\n";
    };
    playlist("local.m3u8", "file://" + segment.string());
    playlist("remote.m3u8", fmt::format("http://127.0.0.1:{}/seg.ts", server.port()));

    {
        Received got;
        StreamInput input(optionsFor(fmt::format("http://127.0.0.1:{}/remote.m3u8", server.port())));
        ASSERT_TRUE(input.start(got.video(), got.audio()));
        EXPECT_TRUE(waitFor([&] { return got.frameCount() > 0; }, 20s)) << input.status().message;
    }
    Received got;
    StreamInput input(optionsFor(fmt::format("http://127.0.0.1:{}/local.m3u8", server.port())));
    ASSERT_TRUE(input.start(got.video(), got.audio()));
    ASSERT_TRUE(waitFor([&] { const auto m = input.status().message; return !m.empty() && m != "connecting"; }, 20s));
    input.stop();
    EXPECT_EQ(got.frameCount(), 0);
    EXPECT_EQ(input.status().description, "");
}

} // namespace
} // namespace qn::scanout
