// Media layers: sizes, mappings and reports as tables; command sequences on
// clips of the ffmpeg CLI and a stream sender on loopback.

#include <gtest/gtest.h>

#include <array>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/scanout/NdiRuntime.h>

#include "MediaCacheSupport.h"
#include "Senders.h"
#include "qn/channel/MediaLayers.h"

namespace {

using namespace cachetest;
using qn::channel::MediaLayers;
using qn::web::Json;

TEST(MediaLayerSizes, Table) {
    struct Case {
        double width, height;
        bool mask, full;
        int w, h;
    };
    const Case cases[] = {
        {3000, 1000, false, false, 1920, 640}, {1001, 501, false, false, 1004, 502}, {640, 360, false, true, 1920, 1080},
        {10, 10, false, false, 16, 16},        {2000, 1500, true, false, 2000, 1500}, {10000, 100, true, false, 8192, 82},
        {1920, 1080, false, false, 1920, 1080}, {0, 0, false, false, 16, 16},
    };
    for (const Case& c : cases) {
        const auto size = MediaLayers::surfaceSize(c.width, c.height, c.mask, c.full, 1920, 1080);
        EXPECT_EQ(size.width, c.w) << c.width << "x" << c.height;
        EXPECT_EQ(size.height, c.h) << c.width << "x" << c.height;
    }
}

void apply(const float m[9], double x, double y, double* u, double* v) {
    const double w = m[6] * x + m[7] * y + m[8];
    *u = (m[0] * x + m[1] * y + m[2]) / w;
    *v = (m[3] * x + m[4] * y + m[5]) / w;
}

TEST(MediaLayerQuads, InverseHomography) {
    float m[9];
    ASSERT_TRUE((MediaLayers::Quad{0, 0, 100, 0, 100, 100, 0, 100}.inverseHomography(100, 100, m)));
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], identity[i], 1e-6) << i;

    // Corners 1, 2 and 3 on one line: no mapping.
    EXPECT_FALSE((MediaLayers::Quad{0, 0, 100, 0, 200, 0, 300, 0}.inverseHomography(100, 100, m)));
    EXPECT_FALSE((MediaLayers::Quad{5, 5, 5, 5, 5, 5, 5, 5}.inverseHomography(1, 1, m)));

    // A perspective quad: each corner maps back to its source corner.
    const MediaLayers::Quad quad{100, 50, 900, 80, 850, 700, 150, 600};
    ASSERT_TRUE(quad.inverseHomography(320, 180, m));
    const double corners[4][4] = {{100, 50, 0, 0}, {900, 80, 320, 0}, {850, 700, 320, 180}, {150, 600, 0, 180}};
    for (const auto& c : corners) {
        double u = 0, v = 0;
        apply(m, c[0], c[1], &u, &v);
        EXPECT_NEAR(u, c[2], 1e-2);
        EXPECT_NEAR(v, c[3], 1e-2);
    }
}

TEST(MediaLayerReports, WhatIsKept) {
    EXPECT_FALSE(MediaLayers::parsePlacements("{}"));
    EXPECT_FALSE(MediaLayers::parsePlacements("[nope"));
    const auto placements = MediaLayers::parsePlacements(R"([
        {"key": "under", "quad": [0,0,10,0,10,10,0,10], "width": 10, "height": 10, "radius": 2, "opacity": 0.5},
        {"page": true, "key": "ignored"},
        {"quad": [0,0,10,0,10,10,0,10]},
        {"key": "short", "quad": [0,0,10,0,10,10,0]},
        {"key": "huge", "quad": [0,0,1e39,0,10,10,0,10]},
        {"key": "wide", "quad": [0,0,10,0,10,10,0,10], "width": 1e39},
        {"key": "masked", "quad": [0,0,10,0,10,10,0,10], "masks": [
            5, {"key": "sheet", "quad": [0,0,1,0,1,1,0,1]},
            {"key": "sheet", "quad": [0,0,1,0,1,1,0,1], "rect": [0, 0, 0.5, 1e39]},
            {"shape": true, "quad": [0,0,1,0,1,1,0,1], "inside": 0.5},
            {"key": "sheet", "quad": [0,0,1,0,1,1,0,1], "rect": [0, 0, 0.5, 0.5], "invert": true},
            {"shape": true, "quad": [0,0,1,0,1,1,0,1]}]}
    ])");
    ASSERT_TRUE(placements);
    ASSERT_EQ(placements->size(), 3u);
    EXPECT_EQ((*placements)[0].key, "under");
    EXPECT_FLOAT_EQ((*placements)[0].opacity, 0.5f);
    EXPECT_FLOAT_EQ((*placements)[0].radius, 2.0f);
    EXPECT_EQ((*placements)[1].key, ""); // the page
    const auto& masked = (*placements)[2];
    ASSERT_EQ(masked.masks.size(), 2u);
    EXPECT_TRUE(masked.masks[0].shape);
    EXPECT_FLOAT_EQ(masked.masks[0].inside, 0.5f);
    EXPECT_EQ(masked.masks[1].key, "sheet");
    EXPECT_TRUE(masked.masks[1].invert);
    EXPECT_FLOAT_EQ(masked.masks[1].rect[3], 0.5f);
}

class MediaLayerCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clips = new TempFolder("qn-layer-clips");
        // Every picture a key picture: a seek lands where it asks, whatever
        // the demuxer's search finds.
        ok = makeClip({"-f", "lavfi", "-i", "testsrc=s=320x180:r=25:d=4", "-c:v", "mpeg2video", "-q:v", "4", "-g", "1"},
                      clips->path() / "clip.mpg") &&
             makeClip({"-f", "lavfi", "-i", "color=c=red:s=320x180:r=25:d=0.4", "-c:v", "mpeg2video", "-q:v", "4"},
                      clips->path() / "short.mpg");
    }
    static void TearDownTestSuite() {
        delete clips;
        clips = nullptr;
    }

    MediaLayerCommands() {
        folder = temp.path() / "layouts";
        fs::create_directories(folder / "sub");
        for (const char* name : {"clip.mpg", "short.mpg"})
            if (ok) fs::copy_file(clips->path() / name, folder / name);
        if (ok) fs::copy_file(clips->path() / "clip.mpg", temp.path() / "outside.mpg");
        fs::create_symlink(temp.path() / "outside.mpg", folder / "link.mpg");
        fs::create_directory_symlink(temp.path(), folder / "sub" / "up");
        MediaLayers::Options options;
        options.now = [this] {
            std::lock_guard lock(clockMutex);
            return now;
        };
        options.readAhead = [this](std::vector<fs::path> files) {
            std::lock_guard lock(clockMutex);
            readAhead.insert(readAhead.end(), files.begin(), files.end());
        };
        qn::channel::MediaCache::instance().setRoot(temp.path() / "cache");
        options.runDetached = [this](std::function<void()> task) {
            std::lock_guard lock(clockMutex);
            disposals.emplace_back(std::move(task));
        };
        gpu = qn::capture::createCpuContext(1);
        layers = std::make_unique<MediaLayers>("main", gpu, qn::scanout::VideoMode{}, folder, std::move(options));
        layers->onMediaEnded = [this](const std::string& key) {
            std::lock_guard lock(clockMutex);
            ended.push_back(key);
        };
        target = qn::capture::createFrameSurface(gpu, 1920, 1080, true);
    }
    ~MediaLayerCommands() override {
        layers.reset();
        // Disposals end before the test does.
        std::lock_guard lock(clockMutex);
        for (std::thread& t : disposals) t.join();
    }
    void SetUp() override { ASSERT_TRUE(ok) << "clips could not be made"; }

    void send(const Json& message) { layers->command(message.dump()); }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(clockMutex);
        now += by;
    }
    std::vector<std::string> endedKeys() {
        std::lock_guard lock(clockMutex);
        return ended;
    }
    static inline TempFolder* clips = nullptr;
    static inline bool ok = false;
    TempFolder temp;
    fs::path folder;
    std::mutex clockMutex;
    MediaLayers::Clock::time_point now{};
    std::vector<fs::path> readAhead;
    std::vector<std::string> ended;
    std::vector<std::thread> disposals;
    std::shared_ptr<qn::capture::GpuContext> gpu;
    std::unique_ptr<MediaLayers> layers;
    std::unique_ptr<qn::capture::FrameSurface> target;
};

TEST_F(MediaLayerCommands, OpenCloseAndAgainReady) {
    const auto since = logNow();
    send({{"op", "open"}, {"key", "show/v1"}, {"file", "clip.mpg"}, {"width", 3000}, {"height", 1000}});
    Json status = layers->status();
    ASSERT_EQ(status.get("layers").size(), 1u) << status.dump();
    const Json& layer = status.get("layers").at(0);
    EXPECT_EQ(layer.get("key").asString(""), "show/v1");
    EXPECT_EQ(layer.get("source").asString(""), "clip.mpg");
    EXPECT_EQ(layer.get("width").asInt(0), 1920);
    EXPECT_EQ(layer.get("height").asInt(0), 640);
    EXPECT_TRUE(layer.has("playing"));
    EXPECT_EQ(countLog("[main] media layer show/v1: clip.mpg (1920x640) from " + folder.string(), since), 1);

    send({{"op", "close"}, {"key", "show/v1"}});
    status = layers->status();
    EXPECT_EQ(status.get("layers").size(), 0u);
    ASSERT_EQ(status.get("waiting").size(), 1u);
    EXPECT_EQ(status.get("waiting").at(0).get("secondsLeft").asInt(-1), 60);
    advance(std::chrono::seconds(25));
    EXPECT_EQ(layers->status().get("waiting").at(0).get("secondsLeft").asInt(-1), 35);

    send({{"op", "open"}, {"key", "show/v2"}, {"file", "clip.mpg"}, {"width", 3000}, {"height", 1000}});
    EXPECT_EQ(countLog("[main] media layer show/v2: clip.mpg again (ready)", since), 1);
    EXPECT_EQ(layers->status().get("waiting").size(), 0u);

    // At another size it is a new layer; the parked one goes after 60 s.
    send({{"op", "close"}, {"key", "show/v2"}});
    send({{"op", "open"}, {"key", "show/v3"}, {"file", "clip.mpg"}, {"width", 640}, {"height", 360}});
    EXPECT_EQ(layers->status().get("waiting").size(), 1u);
    advance(std::chrono::seconds(61));
    layers->compose(*target, 0);
    EXPECT_EQ(layers->status().get("waiting").size(), 0u);
}

TEST_F(MediaLayerCommands, EightClipsWaitAtMost) {
    for (int i = 0; i < 9; ++i) {
        const std::string key = fmt::format("k{}", i);
        send({{"op", "open"}, {"key", key}, {"file", "clip.mpg"}, {"width", 100 + 4 * i}, {"height", 100}});
        send({{"op", "close"}, {"key", key}});
    }
    const Json waiting = layers->status().get("waiting");
    ASSERT_EQ(waiting.size(), 8u);
    EXPECT_EQ(waiting.at(0).get("width").asInt(0), 104); // the oldest went
}

TEST_F(MediaLayerCommands, RefusedFiles) {
    const auto since = logNow();
    for (const std::string& file : std::vector<std::string>{"../outside.mpg", (temp.path() / "outside.mpg").string(), "link.mpg",
                                   "sub/up/outside.mpg", "missing.mpg", "sub"}) {
        send({{"op", "open"}, {"key", "k"}, {"file", file}});
        EXPECT_EQ(countLog("[main] media layer k: " + file + " is not a file in the layout folder", since), 1) << file;
    }
    send({{"op", "open"}, {"key", "k"}, {"file", "cache:masks/0123456789abcdef/sheet.png"}, {"mask", true}});
    EXPECT_EQ(countLog("[main] media layer k: cache:masks/0123456789abcdef/sheet.png is not in the media cache", since),
              1);
    // A layout's stream cannot open local files.
    for (const char* url : {"file:///etc/hostname", "/etc/hostname"}) {
        send({{"op", "open"}, {"key", "s"}, {"stream", url}});
        EXPECT_EQ(countLog(fmt::format("[main] stream {}: stream protocol 'file' is not allowed", url), since), 1) << url;
    }
    EXPECT_EQ(layers->status().get("feeds").size(), 0u);
    EXPECT_EQ(layers->status().get("layers").size(), 0u);
    // Ignored: no key, no source, not JSON, another op.
    for (const char* text : {R"({"op": "open", "file": "clip.mpg"})", R"({"op": "open", "key": "k"})", "nope",
                             "[1]", R"({"op": "fly", "key": "k"})"})
        layers->command(text);
    EXPECT_EQ(layers->status().get("layers").size(), 0u);
}

TEST_F(MediaLayerCommands, AVideoIsReadFromItsLayoutsFolderFirst) {
    // The layout's folder has a clip.mpg of its own, shorter than the root's.
    fs::copy_file(folder / "short.mpg", folder / "sub" / "clip.mpg");
    const auto since = logNow();
    auto open = [&](const std::string& key, const std::string& file, const std::string& layout) {
        send({{"op", "open"}, {"key", key}, {"file", file}, {"layout", layout}, {"width", 320}, {"height", 180}});
    };
    // The seconds of the clip a key shows; 0 while not known.
    auto duration = [&](const std::string& key) {
        double seconds = 0;
        waitUntil([&] {
            const Json status = layers->status();
            for (const Json& layer : status.get("layers").items())
                if (layer.getString("key", "") == key) seconds = layer.get("duration").asDouble(0);
            return seconds > 0;
        }, 20000);
        return seconds;
    };
    open("a/v", "../clip.mpg", "sub/page.html");
    open("b/v", "clip.mpg", "sub/page.html");
    open("c/v", "short.mpg", "sub/page.html"); // from the root
    // The container tells 4 s for the long clip, below 1 s for the short one.
    EXPECT_GT(duration("a/v"), 3);
    EXPECT_LT(duration("b/v"), 1);
    EXPECT_LT(duration("c/v"), 1);
    EXPECT_EQ(countLog("[main] media layer a/v: ../clip.mpg (320x180) from " + folder.string(), since), 1);

    // The root's clip.mpg is another clip than the one that waits.
    send({{"op", "close"}, {"key", "b/v"}});
    open("d/v", "clip.mpg", "Top.html");
    EXPECT_EQ(countLog("[main] media layer d/v: clip.mpg again (ready)", since), 0);
    EXPECT_GT(duration("d/v"), 3);
    // One clip named two ways is one clip.
    send({{"op", "close"}, {"key", "a/v"}});
    open("e/v", "clip.mpg", "");
    EXPECT_EQ(countLog("[main] media layer e/v: ../clip.mpg again (ready)", since), 1);

    // Out of the layout folder from any folder, through links too; a layout
    // path that leads out counts as the root's.
    int refused = 0;
    for (const auto& [file, layout] : std::vector<std::pair<std::string, std::string>>{
             {"../../outside.mpg", "sub/page.html"}, {"up/outside.mpg", "sub/page.html"},
             {"../outside.mpg", "Top.html"}, {"outside.mpg", "../page.html"}, {"../outside.mpg", "/x/y/page.html"}}) {
        const std::string key = "k" + std::to_string(++refused);
        open(key, file, layout);
        EXPECT_EQ(countLog("[main] media layer " + key + ": " + file + " is not a file in the layout folder", since), 1)
            << file << " of " << layout;
    }
}

TEST_F(MediaLayerCommands, ControlAndEndedOncePerRun) {
    send({{"op", "open"}, {"key", "once"}, {"file", "short.mpg"}, {"loop", false}, {"width", 320}, {"height", 180}});
    // Opened to play once, then told to loop with 0.5: it loops.
    send({{"op", "open"}, {"key", "loops"}, {"file", "short.mpg"}, {"loop", false}, {"width", 324}, {"height", 180}});
    send({{"op", "control"}, {"key", "loops"}, {"action", "loop"}, {"value", 0.5}});
    send({{"op", "control"}, {"key", "once"}, {"action", "play"}});
    send({{"op", "control"}, {"key", "loops"}, {"action", "play"}});
    auto composeUntil = [&](std::size_t count) {
        return waitUntil(
            [&] {
                layers->compose(*target, 0);
                return endedKeys().size() >= count;
            },
            20000, 10);
    };
    ASSERT_TRUE(composeUntil(1));
    for (int i = 0; i < 20; ++i) layers->compose(*target, 0);
    EXPECT_EQ(endedKeys(), std::vector<std::string>{"once"});
    // "play" on an ended clip runs it again and arms the notification.
    send({{"op", "control"}, {"key", "once"}, {"action", "play"}});
    ASSERT_TRUE(composeUntil(2));
    EXPECT_EQ(endedKeys(), (std::vector<std::string>{"once", "once"}));
    const Json loops = layers->status().get("layers").at(0);
    EXPECT_EQ(loops.get("key").asString(""), "loops");
    EXPECT_EQ(loops.get("ended"), Json(false));
    EXPECT_EQ(loops.get("playing"), Json(true));
}

TEST_F(MediaLayerCommands, SeekBelowZeroSeeksToTheStart) {
    send({{"op", "open"}, {"key", "k"}, {"file", "clip.mpg"}, {"width", 320}, {"height", 180}});
    auto position = [&] { return layers->status().get("layers").at(0).get("position").asDouble(-1); };
    send({{"op", "control"}, {"key", "k"}, {"action", "seek"}, {"value", 2}});
    ASSERT_TRUE(waitUntil([&] { return position() >= 1.9; }, 20000)) << position();
    send({{"op", "control"}, {"key", "k"}, {"action", "seek"}, {"value", -1}});
    EXPECT_TRUE(waitUntil([&] { return position() < 0.1; }, 20000)) << position();
}

TEST_F(MediaLayerCommands, EndedIsToldWithoutTheLockHeld) {
    // A page that answers an ended clip with a new report at once.
    layers->onMediaEnded = [this](const std::string& key) {
        layers->place(R"([{"key": ")" + key + R"(", "quad": [0,0,320,0,320,180,0,180]}])");
        std::lock_guard lock(clockMutex);
        ended.push_back(key);
    };
    send({{"op", "open"}, {"key", "once"}, {"file", "short.mpg"}, {"loop", false}, {"width", 320}, {"height", 180}});
    send({{"op", "control"}, {"key", "once"}, {"action", "play"}});
    std::atomic<bool> done{false};
    std::thread page([&] {
        for (int i = 0; i < 2000 && !done; ++i) {
            layers->place(R"([{"page": true}, {"key": "once", "quad": [0,0,100,0,100,100,0,100]}])");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(waitUntil(
        [&] {
            layers->compose(*target, 0);
            return !endedKeys().empty();
        },
        20000, 5));
    done = true;
    page.join();
    EXPECT_EQ(layers->status().get("placed").asInt(0), 1);
}

TEST_F(MediaLayerCommands, PrepareReadsEachFileOnce) {
    send({{"op", "prepare"}, {"files", Json::Array{"clip.mpg", "../outside.mpg", "link.mpg", "missing.mpg", "clip.mpg"}}});
    send({{"op", "prepare"}, {"files", Json::Array{"clip.mpg"}}});
    std::lock_guard lock(clockMutex);
    EXPECT_EQ(readAhead, std::vector<fs::path>{folder / "clip.mpg"});
}

TEST_F(MediaLayerCommands, StreamsShareOneReceiverAndHideTheirPassword) {
    using namespace qn::scanout::test;
    const int port = freeUdpPort();
    auto args = colourSource("red", 320, 240, 25);
    for (const char* a : {"-c:v", "mpeg2video", "-q:v", "4", "-f", "mpegts"}) args.push_back(a);
    args.push_back(fmt::format("srt://127.0.0.1:{}?mode=listener&passphrase=hunter2hunter2", port));
    Sender sender(args);
    const std::string url = fmt::format("srt://127.0.0.1:{}?mode=caller&passphrase=hunter2hunter2", port);
    const auto since = logNow();
    send({{"op", "open"}, {"key", "a"}, {"stream", url}, {"transport", "udp"}, {"width", 320}, {"height", 240}});
    send({{"op", "open"}, {"key", "b"}, {"stream", url}, {"transport", "udp"}, {"width", 320}, {"height", 240}});
    send({{"op", "open"}, {"key", "c"}, {"stream", url}, {"transport", "udp"}, {"width", 160}, {"height", 120}});
    const Json status = layers->status();
    ASSERT_EQ(status.get("layers").size(), 3u) << status.dump();
    ASSERT_EQ(status.get("feeds").size(), 1u);
    EXPECT_EQ(status.get("feeds").at(0).get("layers").asInt(0), 2); // a and b share one layer
    EXPECT_EQ(status.dump().find("hunter2hunter2"), std::string::npos) << status.dump();
    for (const auto& entry : qn::recentLogEntries(500))
        if (entry.time >= since) {
            EXPECT_EQ(entry.message.find("hunter2hunter2"), std::string::npos) << entry.message;
        }
    EXPECT_TRUE(waitUntil([&] { return layers->status().get("feeds").at(0).get("frames").asInt(0) > 0; }, 20000));

    // The receiver outlives its last layer by a minute.
    for (const char* key : {"a", "b", "c"}) send({{"op", "close"}, {"key", key}});
    layers->compose(*target, 0);
    EXPECT_EQ(layers->status().get("feeds").size(), 1u);
    advance(std::chrono::seconds(61));
    layers->compose(*target, 0);
    EXPECT_EQ(layers->status().get("feeds").size(), 0u);
}

TEST_F(MediaLayerCommands, AnNdiSourceWithoutTheRuntimeOpensNothing) {
    std::string error;
    if (qn::scanout::isNdiAvailable(&error)) GTEST_SKIP() << "an NDI runtime is installed here";
    const auto since = logNow();
    send({{"op", "open"}, {"key", "show/n"}, {"ndi", "Studio (Cam 1)"}, {"width", 320}, {"height", 180}});
    send({{"op", "prepare"}, {"ndi", Json::Array{"Studio (Cam 1)"}}});
    // The input's own text, once for the open and once for the prepare.
    EXPECT_EQ(countLog("[main] NDI Studio (Cam 1): " + error, since), 2);
    const Json status = layers->status();
    EXPECT_EQ(status.get("feeds").size(), 0u) << status.dump();
    EXPECT_EQ(status.get("layers").size(), 0u) << status.dump();
}

// The output picture's pixel (BGRA, premultiplied) at (x, y).
std::array<int, 4> pixelAt(qn::capture::FrameSurface& surface, int x, int y) {
    std::array<int, 4> bgra{-1, -1, -1, -1};
    qn::scanout::FrameFormat format;
    format.format = qn::scanout::PixelFormat::BGRA;
    surface.convert(format, 0, [&](const qn::scanout::FrameView& view) {
        const std::uint8_t* p = view.data + static_cast<std::size_t>(y) * view.stride + static_cast<std::size_t>(x) * 4;
        bgra = {p[0], p[1], p[2], p[3]};
    }, {});
    return bgra;
}

TEST_F(MediaLayerCommands, ComposedPictureShowsTheLayerWherePlaced) {
    send({{"op", "open"}, {"key", "red"}, {"file", "short.mpg"}, {"width", 320}, {"height", 180}});
    // An empty report, or only the page: nothing to compose with.
    EXPECT_FALSE(layers->compose(*target, 0));
    layers->place(R"([{"page": true}])");
    EXPECT_FALSE(layers->compose(*target, 0));
    target->clear();
    layers->place(R"([{"page": true},
        {"key": "red", "quad": [100,100,420,100,420,280,100,280], "width": 320, "height": 180}])");
    std::array<int, 4> inside{};
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!layers->compose(*target, 0)) return false;
            inside = pixelAt(*target, 260, 190);
            return inside[2] > 200;
        },
        20000, 10))
        << inside[0] << "," << inside[1] << "," << inside[2] << "," << inside[3];
    EXPECT_LT(inside[1], 40);
    EXPECT_EQ(inside[3], 255);
    EXPECT_EQ(pixelAt(*target, 50, 50)[3], 0);   // the clear page around it
    EXPECT_EQ(pixelAt(*target, 430, 190)[3], 0); // just right of the quad
    EXPECT_EQ(layers->status().get("composed"), Json(true));

    // Under an opaque page it is hidden.
    std::vector<std::uint8_t> blue(static_cast<std::size_t>(1920) * 1080 * 4, 0);
    for (std::size_t i = 0; i < blue.size(); i += 4) blue[i] = blue[i + 3] = 255;
    target->writePixels(blue.data(), 1920, 1080, 1920 * 4);
    layers->place(R"([{"key": "red", "quad": [100,100,420,100,420,280,100,280], "width": 320, "height": 180},
        {"page": true}])");
    ASSERT_TRUE(layers->compose(*target, 0));
    EXPECT_EQ(pixelAt(*target, 260, 190), (std::array<int, 4>{255, 0, 0, 255}));
    // A sheet mask whose layer is not open: not drawn at all, only the page.
    layers->place(R"([{"page": true}, {"key": "red", "quad": [100,100,420,100,420,280,100,280], "masks": [
        {"key": "sheet", "quad": [100,100,420,100,420,280,100,280], "rect": [0,0,1,1]}]}])");
    ASSERT_TRUE(layers->compose(*target, 0));
    EXPECT_EQ(pixelAt(*target, 260, 190), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST_F(MediaLayerCommands, PrepareKeepsEightLiveSourcesOpen) {
    Json streams = Json::array();
    for (int i = 0; i < 9; ++i)
        streams.pushBack(Json{{"url", fmt::format("udp://127.0.0.1:{}", qn::scanout::test::freeUdpPort())},
                              {"transport", "udp"}});
    send({{"op", "prepare"}, {"streams", streams}});
    Json feeds = layers->status().get("feeds");
    ASSERT_EQ(feeds.size(), 8u);
    for (const Json& f : feeds.items()) EXPECT_EQ(f.get("pinned"), Json(true));
    send({{"op", "prepare"}, {"streams", streams}});
    EXPECT_EQ(layers->status().get("feeds").size(), 8u);

    // An empty list lets them go a minute later.
    send({{"op", "prepare"}});
    advance(std::chrono::seconds(30));
    layers->compose(*target, 0);
    EXPECT_EQ(layers->status().get("feeds").size(), 8u);
    advance(std::chrono::seconds(31));
    layers->compose(*target, 0);
    EXPECT_EQ(layers->status().get("feeds").size(), 0u);
}

// Forwards to a real surface and keeps what the pass hands to the drawing.
class RecordingSurface final : public qn::capture::FrameSurface {
public:
    explicit RecordingSurface(std::unique_ptr<qn::capture::FrameSurface> inner) : inner_(std::move(inner)) {}
    void clear() override { inner_->clear(); }
    bool writePixels(const std::uint8_t* bgra, int w, int h, std::size_t stride) override {
        return inner_->writePixels(bgra, w, h, stride);
    }
    void copyToField(int field) override { inner_->copyToField(field); }
    bool composeToField(int field, const qn::capture::PlacedLayer* layers, int count) override {
        records.assign(layers, layers + count);
        return inner_->composeToField(field, layers, count);
    }
    bool convert(const qn::scanout::FrameFormat& format, std::uint64_t n, const qn::capture::FrameSink& sink,
                 const qn::scanout::ConvertOptions& options) override {
        return inner_->convert(format, n, sink, options);
    }
    bool preview(int w, int h, const qn::capture::FrameSink& sink, bool checkerboard) override {
        return inner_->preview(w, h, sink, checkerboard);
    }
    std::uint64_t frameCount() const override { return inner_->frameCount(); }
    std::uint64_t lateReadbacks() const override { return inner_->lateReadbacks(); }
    int width() const override { return inner_->width(); }
    int height() const override { return inner_->height(); }

    std::vector<qn::capture::PlacedLayer> records;

private:
    std::unique_ptr<qn::capture::FrameSurface> inner_;
};

TEST_F(MediaLayerCommands, RecordsOfThePass) {
    RecordingSurface surface(qn::capture::createFrameSurface(gpu, 1920, 1080, true));
    for (int i = 0; i < 9; ++i)
        send({{"op", "open"}, {"key", fmt::format("v{}", i)}, {"file", "short.mpg"}, {"width", 320}, {"height", 180}});
    const std::string quad = "[0,0,320,0,320,180,0,180]";
    auto entry = [&](const std::string& key, const std::string& more = "") {
        return R"({"key": ")" + key + R"(", "quad": )" + quad + R"(, "width": 320, "height": 180)" + more + "}";
    };
    // Until every layer has its first picture.
    layers->place("[" + entry("v0") + "]");
    ASSERT_TRUE(waitUntil(
        [&] {
            if (!layers->compose(surface, 0)) return false;
            const auto status = layers->status().get("layers");
            for (const Json& l : status.items())
                if (l.get("frames").asInt(0) == 0) return false;
            return true;
        },
        20000, 10));

    // Nine keyed layers and the page: the first eight records in report order.
    std::string report = "[" + entry("v0");
    for (int i = 1; i < 9; ++i) report += "," + (i == 4 ? std::string(R"({"page": true},)") : "") + entry(fmt::format("v{}", i));
    layers->place(report + "]");
    ASSERT_TRUE(layers->compose(surface, 0));
    ASSERT_EQ(surface.records.size(), 8u);
    EXPECT_EQ(surface.records[4].surface, nullptr); // the page, counted as one
    for (int i : {0, 1, 2, 3, 5, 6, 7}) EXPECT_NE(surface.records[i].surface, nullptr) << i;

    // A layer under two keys is drawn once per report entry; width 0 has no
    // rounded corners; a shape mask whose corners coincide is all outside.
    send({{"op", "open"}, {"key", "sheet"}, {"file", "clip.mpg"}, {"mask", true}, {"width", 320}, {"height", 180}});
    send({{"op", "open"}, {"key", "sheet2"}, {"file", "clip.mpg"}, {"mask", true}, {"width", 640}, {"height", 360}});
    layers->place("[" + entry("v0", R"(, "radius": 10)") + "," +
                  R"({"key": "v1", "quad": )" + quad + R"(, "width": 0, "height": 180, "radius": 10, "masks": [
                      {"shape": true, "quad": [5,5,5,5,5,5,5,5], "inside": 1, "outside": 0.25}]},)" +
                  entry("sheet") + "," + entry("sheet2") + "]");
    // Drawn once the sheet's first picture is there.
    ASSERT_TRUE(waitUntil([&] { return layers->compose(surface, 0) && surface.records.size() == 4; }, 20000, 10))
        << surface.records.size();
    EXPECT_FLOAT_EQ(surface.records[0].radius, 10.0f);
    EXPECT_FLOAT_EQ(surface.records[1].radius, 0.0f);
    EXPECT_TRUE(surface.records[1].masks[0].shape);
    EXPECT_FLOAT_EQ(surface.records[1].masks[0].inside, 0.25f);
    EXPECT_FLOAT_EQ(surface.records[1].masks[0].outside, 0.25f);
    EXPECT_EQ(surface.records[2].surface, surface.records[3].surface); // one mask sheet, one layer
    EXPECT_EQ(layers->status().get("layers").size(), 11u);

    // Opacity 0 and quads without a mapping are left out.
    layers->place("[" + entry("v0", R"(, "opacity": 0)") +
                  R"(,{"key": "v1", "quad": [0,0,100,0,200,0,300,0], "width": 320, "height": 180},)" + entry("v2") +
                  "]");
    ASSERT_TRUE(layers->compose(surface, 0));
    ASSERT_EQ(surface.records.size(), 1u);
}

} // namespace

