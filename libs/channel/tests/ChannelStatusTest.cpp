#include <gtest/gtest.h>

#include <future>

#include <qn/capture/CpuContext.h>
#include <qn/scanout/AudioFifo.h>

#include "ChannelTestSupport.h"
#include "FakeOutputs.h"

using namespace qn;
using namespace qn::channel;
using qn::web::Json;

namespace {

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.members()) out.push_back(key);
    return out;
}

// An NDI sender with receivers and tally, as the status shows it.
class NdiLikeOutput : public test::FakeOutput {
public:
    NdiLikeOutput() : FakeOutput("ndi") {}
    scanout::OutputStatus status() const override {
        auto s = FakeOutput::status();
        s.connections = 2;
        s.tallyProgram = true;
        return s;
    }
};

class RecordingLikeOutput : public test::FakeOutput {
public:
    RecordingLikeOutput() : FakeOutput("record") { format = {scanout::PixelFormat::BGRA, true, false, 0.0f}; }
    scanout::OutputStatus status() const override {
        auto s = FakeOutput::status();
        s.recording = 1;
        s.file = "/videos/Rec 2026-12-21 10-00-00.mov";
        s.bytes = 4096;
        return s;
    }
};

OutputConfig output(const std::string& id, const std::string& type, bool enabled = true) {
    OutputConfig o;
    o.id = id;
    o.type = type;
    o.enabled = enabled;
    return o;
}

class ChannelStatusTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> next{0};
        config.id = "st" + std::to_string(++next);
        config.name = "Status";
        config.source = "web";
        config.url = "http://127.0.0.1:1/start.html";
        config.format = "custom";
        config.width = 64;
        config.height = 36;
        config.rate = {50, 1};
        config.outputs = {output("ndi1", "ndi"), output("rec1", "record"), output("off", "ndi", false)};
    }

    std::unique_ptr<Channel> make() {
        pages.install(parts);
        parts.outputFactory = [this](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>&)
            -> std::unique_ptr<scanout::VideoOutput> {
            std::unique_ptr<test::FakeOutput> out;
            if (o.type == "record") out = std::make_unique<RecordingLikeOutput>();
            else out = std::make_unique<NdiLikeOutput>();
            std::lock_guard lock(mutex);
            made.push_back(out.get());
            return out;
        };
        parts.inputFactory = [this](const ChannelConfig&) {
            auto in = std::make_unique<test::StatusInput>();
            input = in.get();
            input->set(inputStatus);
            return std::unique_ptr<scanout::VideoInput>(std::move(in));
        };
        parts.frameSyncFactory = [](const scanout::VideoMode&, StretchMode, scanout::FrameRate, bool, std::string*) {
            InputFrameSync::Stats stats;
            stats.repeated = 3;
            stats.dropped = 1;
            stats.queued = 2;
            stats.inputFps = 49.987;
            stats.convertMs = 1.2345;
            return std::unique_ptr<InputFrameSync>(std::make_unique<test::StubFrameSync>(stats));
        };
        return std::make_unique<Channel>(config, gpu, false, 8091, parts.parts());
    }

    std::shared_ptr<capture::GpuContext> gpu = capture::createCpuContext(1);
    ChannelConfig config;
    test::PageBoard pages;
    test::ReplaceableParts parts;
    std::mutex mutex;
    std::vector<test::FakeOutput*> made;
    test::StatusInput* input = nullptr;
    scanout::InputStatus inputStatus;
};

TEST_F(ChannelStatusTest, RunningWebChannelWithOutputs) {
    auto ch = make();
    ASSERT_TRUE(ch->start());
    auto page = pages.page(config.id);
    ASSERT_TRUE(page);
    page->setStatus({true, false, "http://127.0.0.1:1/start.html#x", "Start page", "", 1});
    ASSERT_TRUE(test::waitUntil([&] { return ch->statistics().framesRendered.load() >= 5; }));

    const Json s = ch->status();
    EXPECT_EQ(keys(s), (std::vector<std::string>{"id", "name", "running", "source", "url", "title", "loading", "error",
                                                 "crashes", "format", "stats", "outputs", "audio"}));
    EXPECT_EQ(s.getString("id", ""), config.id);
    EXPECT_EQ(s.getString("name", ""), "Status");
    EXPECT_TRUE(s.getBool("running", false));
    EXPECT_EQ(s.getString("source", ""), "web");
    EXPECT_EQ(s.getString("url", ""), "http://127.0.0.1:1/start.html#x");
    EXPECT_EQ(s.getString("title", ""), "Start page");
    EXPECT_FALSE(s.getBool("loading", true));
    EXPECT_EQ(s.getString("error", "?"), "");
    EXPECT_EQ(s.getInt("crashes", 0), 1);

    const Json& format = s.get("format");
    EXPECT_EQ(keys(format), (std::vector<std::string>{"id", "label", "width", "height", "fps", "interlaced"}));
    EXPECT_EQ(format.getString("id", ""), config.videoMode().name);
    EXPECT_EQ(format.getInt("width", 0), 64);
    EXPECT_EQ(format.getInt("height", 0), 36);
    EXPECT_TRUE(format.get("fps").isDouble());
    EXPECT_DOUBLE_EQ(format.getDouble("fps", 0), 50.0);
    EXPECT_FALSE(format.getBool("interlaced", true));

    const Json& stats = s.get("stats");
    EXPECT_EQ(keys(stats), (std::vector<std::string>{"outputFps", "browserFps", "framesRendered", "framesSkipped",
                                                     "gpuLate", "convertMs", "clock", "maxWorkMs", "maxLateMs",
                                                     "uptime"}));
    EXPECT_GE(stats.getInt("framesRendered", 0), 5);
    EXPECT_EQ(stats.getString("clock", ""), "system");
    EXPECT_GE(stats.getInt("uptime", -1), 0);
    EXPECT_LT(stats.getInt("uptime", -1), 60);

    const Json& outputs = s.get("outputs");
    ASSERT_EQ(outputs.size(), 3u);
    const Json& ndi = outputs.at(0);
    EXPECT_EQ(ndi.getString("id", ""), "ndi1");
    EXPECT_EQ(ndi.getString("state", ""), "running");
    EXPECT_GT(ndi.getInt("framesOut", 0), 0);
    EXPECT_EQ(ndi.getInt("connections", -1), 2);
    for (const char* absent : {"buffered", "recording", "file", "bytes"}) EXPECT_FALSE(ndi.has(absent)) << absent;
    EXPECT_TRUE(ndi.get("tally").getBool("program", false));
    EXPECT_FALSE(ndi.get("tally").getBool("preview", true));
    // The configuration comes first, then what the output reports.
    EXPECT_EQ(keys(ndi), (std::vector<std::string>{"id", "type", "enabled", "picture", "interlaced", "flickerFilter",
                                                   "name", "groups", "alpha", "state", "message", "framesOut",
                                                   "framesDropped", "framesLate", "connections", "tally"}));
    const Json& rec = outputs.at(1);
    EXPECT_TRUE(rec.getBool("recording", false));
    EXPECT_EQ(rec.getString("file", ""), "/videos/Rec 2026-12-21 10-00-00.mov");
    EXPECT_EQ(rec.getInt("bytes", 0), 4096);
    EXPECT_FALSE(rec.has("connections"));
    const Json& off = outputs.at(2);
    EXPECT_EQ(off.getString("state", ""), "disabled");
    EXPECT_FALSE(off.has("framesOut"));

    const Json& audio = s.get("audio");
    EXPECT_EQ(keys(audio), (std::vector<std::string>{"enabled", "peakDb", "bufferMs", "targetMs", "underruns"}));
    EXPECT_TRUE(audio.getBool("enabled", false));
    ASSERT_EQ(audio.get("peakDb").size(), 2u);
    EXPECT_DOUBLE_EQ(audio.get("peakDb").at(0).asDouble(0), -100.0); // silence
    EXPECT_EQ(audio.getInt("targetMs", 0), 40);                         // 1920 samples at 48 kHz

    // Without a page address of its own, the configured one is shown.
    page->setStatus({true, true, "", "", "net::ERR_CONNECTION_REFUSED", 0});
    const Json loading = ch->status();
    EXPECT_EQ(loading.getString("url", ""), config.url);
    EXPECT_TRUE(loading.getBool("loading", false));
    EXPECT_EQ(loading.getString("error", ""), "net::ERR_CONNECTION_REFUSED");
}

TEST_F(ChannelStatusTest, StoppedLumoraChannel) {
    config.source = "lumora";
    config.lumora.port = 6611;
    config.outputs = {output("off", "audio", false)};
    auto ch = make();
    const Json s = ch->status();
    EXPECT_FALSE(s.getBool("running", true));
    EXPECT_EQ(keys(s), (std::vector<std::string>{"id", "name", "running", "source", "url", "title", "loading", "error",
                                                 "crashes", "lumora", "graphics", "format", "stats", "outputs",
                                                 "audio"}));
    const Json& lumora = s.get("lumora");
    EXPECT_EQ(keys(lumora), (std::vector<std::string>{"bindAddress", "port", "listening", "error", "clients",
                                                      "pageReady", "preview", "previewReady", "layouts"}));
    EXPECT_EQ(lumora.getInt("port", 0), 6611);
    EXPECT_FALSE(lumora.getBool("listening", true));
    EXPECT_EQ(lumora.get("clients"), Json::array());
    EXPECT_EQ(lumora.get("layouts"), Json::array());
    EXPECT_EQ(s.get("graphics"), (Json{{"pageReady", false}, {"instances", Json::array()}, {"lost", Json::array()}}));
    EXPECT_EQ(s.get("audio").get("peakDb"), (Json(Json::Array{Json(-100.0), Json(-100.0)})));
    EXPECT_EQ(s.get("stats").getInt("uptime", -1), 0);
    EXPECT_EQ(s.get("outputs").at(0).getString("state", ""), "disabled");
}

TEST_F(ChannelStatusTest, RunningLumoraChannelReportsItsServer) {
    config.source = "lumora";
    config.lumora.bindAddress = "127.0.0.1";
    config.lumora.port = test::freePort();
    config.lumora.preview = false;
    config.outputs = {};
    auto ch = make();
    ASSERT_TRUE(ch->start());
    auto page = pages.page(config.id);
    ASSERT_TRUE(page);
    page->console("__lumora__:ready");
    page->console("__lumora__:layouts:[{\"name\":\"intro\"}]");
    page->console("__lumora__:graphics:[{\"graphicId\":\"g1\"}]");
    page->console("__lumora__:masks:not json");
    page->console("__lumora__:timing:{\"fps\":50}");

    const Json s = ch->status();
    const Json& lumora = s.get("lumora");
    EXPECT_EQ(keys(lumora), (std::vector<std::string>{"bindAddress", "port", "listening", "error", "clients",
                                                      "pageReady", "preview", "previewReady", "layouts", "media",
                                                      "masks", "timing"}));
    EXPECT_TRUE(lumora.getBool("listening", false));
    EXPECT_TRUE(lumora.getBool("pageReady", false));
    EXPECT_FALSE(lumora.getBool("preview", true));
    EXPECT_EQ(lumora.get("layouts").at(0).getString("name", ""), "intro");
    EXPECT_EQ(lumora.get("masks"), Json::object()); // not JSON
    EXPECT_EQ(lumora.get("timing").getInt("fps", 0), 50);
    EXPECT_TRUE(s.get("graphics").getBool("pageReady", false));
    EXPECT_EQ(s.get("graphics").get("instances").at(0).getString("graphicId", ""), "g1");
}

TEST_F(ChannelStatusTest, InputStatesAndTheInputObject) {
    config.source = "ndi";
    config.outputs = {};
    struct Case {
        const char* name;
        scanout::InputStatus status;
        const char* title;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"waiting without message", {scanout::InputWaiting, "", "", 0}, "", "waiting"},
        {"error with message", {scanout::InputError, "no NDI source selected", "", 0}, "", "no NDI source selected"},
        {"receiving", {scanout::InputReceiving, "", "Studio A (1920x1080 50p)", 250}, "Studio A (1920x1080 50p)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inputStatus = c.status;
        auto ch = make();
        ASSERT_TRUE(ch->start());
        const Json s = ch->status();
        EXPECT_EQ(keys(s).at(3), "input");
        EXPECT_EQ(s.getString("title", "?"), c.title);
        EXPECT_EQ(s.getString("error", "?"), c.error);
        const Json& in = s.get("input");
        EXPECT_EQ(keys(in), (std::vector<std::string>{"state", "description", "message", "framesIn", "fps", "repeated",
                                                      "dropped", "queued", "convertMs"}));
        EXPECT_EQ(in.getString("state", ""), scanout::inputStateName(c.status.state));
        EXPECT_EQ(in.getInt("framesIn", -1), c.status.framesIn);
        EXPECT_DOUBLE_EQ(in.getDouble("fps", 0), 49.99);
        EXPECT_DOUBLE_EQ(in.getDouble("convertMs", 0), 1.23);
        EXPECT_EQ(in.getInt("repeated", 0), 3);
        EXPECT_EQ(in.getInt("queued", 0), 2);
        ch->stop();
    }
}

class StubCapture : public DesktopCapture {
public:
    StubCapture(std::string text, bool capturing) : text_(std::move(text)), capturing_(capturing) {}
    std::string status() const override { return text_; }
    bool isCapturing() const override { return capturing_; }

private:
    std::string text_;
    bool capturing_;
};

TEST_F(ChannelStatusTest, CaptureStatusText) {
    config.source = "window";
    config.outputs = {};
    for (const bool capturing : {true, false}) {
        SCOPED_TRACE(capturing);
        parts.captureFactory = [capturing](const ChannelConfig&, std::shared_ptr<capture::FrameSurface>, std::string*) {
            return std::unique_ptr<DesktopCapture>(
                std::make_unique<StubCapture>(capturing ? "capturing 'Notepad'" : "window 'Notepad' not found", capturing));
        };
        auto ch = make();
        ASSERT_TRUE(ch->start());
        const Json s = ch->status();
        EXPECT_EQ(s.getString("title", ""), capturing ? "capturing 'Notepad'" : "window 'Notepad' not found");
        EXPECT_EQ(s.getString("error", "?"), capturing ? "" : "window 'Notepad' not found");
        EXPECT_FALSE(s.has("input"));
        EXPECT_FALSE(s.has("lumora"));
    }
}

// While another thread holds the lifecycle lock the status answers from the
// last complete one, with the busy note, instead of waiting.
TEST_F(ChannelStatusTest, BusyLockAnswersFromTheCache) {
    auto ch = make();
    ASSERT_TRUE(ch->start());
    auto page = pages.page(config.id);
    page->setStatus({true, false, "http://127.0.0.1:1/a", "Cached title", "", 0});
    ASSERT_EQ(ch->status().getString("title", ""), "Cached title");
    page->setStatus({true, false, "http://127.0.0.1:1/b", "New title", "", 0});

    std::promise<void> held, release;
    std::thread holder([&] {
        auto lock = ch->lockLifecycle();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const auto before = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] { return ch->status(); });
    const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - before;
    release.set_value();
    holder.join();
    ASSERT_TRUE(answered) << "the status waited for the lifecycle lock";
    const Json busy = answer.get();
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    EXPECT_EQ(busy.getString("error", ""), "starting, stopping or applying settings\xE2\x80\xA6");
    EXPECT_EQ(busy.getString("title", ""), "Cached title");
    EXPECT_EQ(busy.getString("url", ""), "http://127.0.0.1:1/a");
    EXPECT_TRUE(busy.getBool("running", false));
    EXPECT_EQ(busy.get("outputs").size(), 3u);
    // With the lock free again, the status is live.
    EXPECT_EQ(ch->status().getString("title", ""), "New title");
}

// A busy answer keeps only the members that belong to the configured source.
TEST_F(ChannelStatusTest, BusyAnswerDropsMembersOfAnotherSource) {
    config.source = "ndi";
    config.outputs = {};
    auto ch = make();
    ASSERT_TRUE(ch->start());
    ASSERT_TRUE(ch->status().has("input"));
    ChannelConfig web = config;
    web.source = "web";
    ch->setConfig(web); // stored only: the input is still there
    std::promise<void> held, release;
    std::thread holder([&] {
        auto lock = ch->lockLifecycle();
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    const Json busy = ch->status();
    release.set_value();
    holder.join();
    EXPECT_FALSE(busy.has("input"));
    EXPECT_FALSE(busy.has("lumora"));
    EXPECT_FALSE(busy.has("graphics"));
}

TEST(LevelDb, Amplitudes) {
    const std::vector<std::pair<float, double>> cases = {
        {1.0f, 0.0}, {0.5f, -6.0}, {0.1f, -20.0}, {2.0f, 6.0}, {0.00001f, -100.0}, {0.0f, -100.0}, {-0.5f, -100.0},
        {0.000011f, -99.2},
    };
    for (const auto& [amplitude, db] : cases) EXPECT_DOUBLE_EQ(levelDb(amplitude), db) << amplitude;
}

std::shared_ptr<capture::FrameSurface> paintedSurface(const std::shared_ptr<capture::GpuContext>& gpu, int width,
                                                      int height) {
    std::shared_ptr<capture::FrameSurface> surface = capture::createFrameSurface(gpu, width, height, height >= 720);
    // Opaque red (premultiplied BGRA) over the whole frame.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = 0;
        pixels[i + 1] = 0;
        pixels[i + 2] = 255;
        pixels[i + 3] = 255;
    }
    surface->writePixels(pixels.data(), width, height, static_cast<std::size_t>(width) * 4);
    surface->copyToField(0);
    return surface;
}

TEST(SnapshotJpeg, SizesAndPicture) {
    auto gpu = capture::createCpuContext(1);
    auto hd = paintedSurface(gpu, 1920, 1080);
    auto strip = paintedSurface(gpu, 1920, 32);
    struct Case {
        std::shared_ptr<capture::FrameSurface> surface;
        int width, expectWidth, expectHeight;
    };
    const std::vector<Case> cases = {
        {hd, 960, 960, 540}, {hd, 4000, 1920, 1080}, {hd, 1919, 1919, 1079}, {strip, 480, 480, 16},
    };
    for (const auto& c : cases) {
        const auto decoded = test::decodeJpeg(snapshotJpeg(c.surface, c.width, false));
        EXPECT_EQ(decoded.width, c.expectWidth) << c.width;
        EXPECT_EQ(decoded.height, c.expectHeight) << c.width;
        if (decoded.width == 0) continue;
        const auto rgb = decoded.pixel(decoded.width / 2, decoded.height / 2);
        EXPECT_GT(rgb[0], 230);
        EXPECT_LT(rgb[1], 30);
        EXPECT_LT(rgb[2], 30);
    }
    // A width below 1 and a missing surface give nothing.
    EXPECT_TRUE(snapshotJpeg(hd, 0, false).empty());
    EXPECT_TRUE(snapshotJpeg(hd, -20, false).empty());
    EXPECT_TRUE(snapshotJpeg(nullptr, 960, false).empty());
}

TEST_F(ChannelStatusTest, ChannelSnapshots) {
    auto ch = make();
    EXPECT_TRUE(ch->snapshot(32, false).empty()); // stopped: no surface
    ASSERT_TRUE(ch->start());
    const auto program = test::decodeJpeg(ch->snapshot(32, true));
    EXPECT_EQ(program.width, 32);
    EXPECT_EQ(program.height, 18);
    EXPECT_TRUE(ch->previewSnapshot(32, false).empty()); // a web channel has no preview page
}

} // namespace
