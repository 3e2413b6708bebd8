// HAP copies and mask sprite sheets made from clips of the ffmpeg CLI.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <qn/scanout/MediaDecode.h>

#include "MediaCacheSupport.h"

namespace {

using namespace cachetest;
using qn::channel::MediaCache;
using qn::web::Json;
using qn::web::test::runProgram;

std::string probe(const fs::path& file, const std::string& entries) {
    auto run = runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                           entries, "-of", "default=nw=1", file.string()});
    return run.output;
}

// The alpha of a cache picture's pixel, and its size.
struct Pixel {
    int width = 0, height = 0, alpha = -1;
};
Pixel pixelOf(const fs::path& png, int x, int y) {
    const auto picture = qn::scanout::decodePictureAt(png.string(), 0, 0);
    if (!picture) return {};
    const std::size_t at = (static_cast<std::size_t>(y) * picture->width + x) * 4;
    return {picture->width, picture->height, picture->pixels[at + 3]};
}

class MediaCacheJobs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clips = new TempFolder("qn-cache-clips");
        const fs::path c = clips->path();
        const std::string gray = "color=c=0x808080:s=";
        ok = makeClip({"-f", "lavfi", "-i", gray + "1920x1080:r=25:d=1", "-c:v", "prores", "-profile:v", "0"},
                      c / "prores.mov") &&
             makeClip({"-f", "lavfi", "-i", gray + "1918x1080:r=25:d=0.2", "-c:v", "prores"}, c / "narrow.mov") &&
             makeClip({"-f", "lavfi", "-i", gray + "1920x1080:r=25:d=10", "-c:v", "prores", "-profile:v", "0"},
                      c / "long.mov") &&
             makeClip({"-f", "lavfi", "-i", gray + "64x64:r=25:d=0.2", "-c:v", "libx264", "-pix_fmt", "yuv420p"},
                      c / "h264.mp4") &&
             makeClip({"-f", "lavfi", "-i", gray + "320x240:r=10:d=1", "-c:v", "png", "-pix_fmt", "rgb24"},
                      c / "opaque.mov") &&
             makeClip({"-f", "lavfi", "-i", "color=c=white@0.25:s=320x240:r=10:d=1,format=rgba", "-c:v", "png",
                       "-pix_fmt", "rgba"},
                      c / "alpha.mov") &&
             makeClip({"-f", "lavfi", "-i", gray + "640x360:r=25:d=0.12", "-c:v", "png", "-pix_fmt", "rgb24"},
                      c / "wide.mov") &&
             makeClip({"-f", "lavfi", "-i", gray + "640x360:r=25:d=8", "-c:v", "png", "-pix_fmt", "rgb24"},
                      c / "slow.mov");
        // Written into a pipe, the file does not know its length.
        if (ok)
            ok = runProgram({"sh", "-c",
                             "ffmpeg -hide_banner -loglevel error -y -f lavfi -i color=c=gray:s=64x64:r=25:d=0.2 "
                             "-c:v prores -f matroska - > '" +
                                 (c / "nolength.mkv").string() + "'"},
                            60000)
                     .exitCode == 0;
    }
    static void TearDownTestSuite() {
        delete clips;
        clips = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(ok) << "clips could not be made";
        root = temp.path() / "cache";
    }

    std::unique_ptr<MediaCache> makeCache(MediaCache::Options options = {}) {
        auto cache = std::make_unique<MediaCache>(std::move(options));
        cache->setRoot(root);
        return cache;
    }
    static fs::path clip(const char* name) { return clips->path() / name; }

    static inline TempFolder* clips = nullptr;
    static inline bool ok = false;
    TempFolder temp;
    fs::path root;
};

TEST_F(MediaCacheJobs, ProResBecomesHap) {
    JobGate gate;
    auto cache = makeCache(gate.options());
    const fs::path source = clip("prores.mov");
    const std::string key = cache->hapKey(source);
    gate.hold(key);
    EXPECT_EQ(cache->hapState(source), "working");
    EXPECT_EQ(cache->hapState(source), "working");
    EXPECT_FALSE(cache->hapCopy(source));
    gate.release(key);
    ASSERT_TRUE(waitUntil([&] { return cache->hapState(source) == "ready"; }, 60000));
    EXPECT_EQ(gate.taken(), std::vector<std::string>{key});

    const auto copy = cache->hapCopy(source);
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, root / key / "clip.mov");
    EXPECT_EQ(probe(*copy, "stream=codec_name,codec_tag_string,width,height,r_frame_rate,nb_read_packets"),
              "codec_name=hap\ncodec_tag_string=Hap1\nwidth=1920\nheight=1080\nr_frame_rate=25/1\nnb_read_packets=25\n");
    const auto info = qn::web::Json::parse(readBytes(root / key / "info.json"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->dump(), fmt::format(R"({{"source":"{}","codec":"prores","frames":25,"fps":25,"width":1920,)"
                                        R"("height":1080,"alpha":false}})",
                                        source.string()));
    EXPECT_FALSE(fs::exists(root / (key + ".part")));

    // A lookup refreshes the last use; the status lists the entry.
    setAge(root / key / "info.json", 30);
    ASSERT_TRUE(cache->hapCopy(source));
    const auto status = cache->statusJson();
    ASSERT_EQ(status.get("videos").size(), 1u);
    EXPECT_EQ(status.get("videos").at(0).get("recent"), Json(true));
    EXPECT_EQ(status.get("videos").at(0).get("codec").asString(""), "prores");
}

TEST_F(MediaCacheJobs, HapAlphaFromAClipWithTransparency) {
    auto cache = makeCache();
    const fs::path source = clip("alpha.mov");
    ASSERT_TRUE(waitUntil([&] { return cache->hapState(source) == "ready"; }, 60000));
    const std::string key = cache->hapKey(source);
    EXPECT_EQ(probe(root / key / "clip.mov", "stream=codec_tag_string,nb_read_packets"),
              "codec_tag_string=Hap5\nnb_read_packets=10\n");
    EXPECT_EQ(qn::web::Json::parse(readBytes(root / key / "info.json"))->get("alpha"), Json(true));
}

TEST_F(MediaCacheJobs, SkipReasons) {
    JobGate gate;
    auto cache = makeCache(gate.options());
    const auto since = logNow();
    struct Case {
        fs::path source;
        int limitMB;
        std::string reason;
    };
    const Case cases[] = {
        {clip("narrow.mov"), 20480, "1918x1080: HAP needs a size in steps of 4 pixels"},
        {clip("h264.mp4"), 20480, "h264 is decoded cheaply (on the GPU)"},
        {clip("nolength.mkv"), 20480, "its length is not known"},
        {clip("long.mov"), 800, "the copy would take about 247 MB (at most 200 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string());
        ASSERT_TRUE(cache->setMaxDiskMB(c.limitMB));
        gate.hold(cache->hapKey(c.source));
        EXPECT_EQ(cache->hapState(c.source), "working");
        gate.release(cache->hapKey(c.source));
        ASSERT_TRUE(waitUntil([&] { return cache->hapState(c.source) == "none"; }, 60000));
        EXPECT_FALSE(cache->hapCopy(c.source));
        EXPECT_EQ(countLog("Media cache: no HAP copy of " + c.source.string() + ": " + c.reason, since), 1);
        EXPECT_FALSE(fs::exists(root / (cache->hapKey(c.source) + ".part")));
    }
    const auto skipped = cache->statusJson().get("skipped");
    ASSERT_EQ(skipped.size(), 4u);
    bool listed = false;
    for (const auto& s : skipped.items())
        listed |= s == Json{{"source", clip("h264.mp4").string()}, {"reason", "h264 is decoded cheaply (on the GPU)"}};
    EXPECT_TRUE(listed) << skipped.dump();

    // The long clip is copied under the default limit's 4096 MB ceiling; a
    // clear forgets the skip so the next lookup queues it again.
    ASSERT_TRUE(cache->setMaxDiskMB(20480));
    EXPECT_EQ(cache->hapState(clip("long.mov")), "none");
    cache->clear(cache->hapKey(clip("long.mov")));
    gate.hold(cache->hapKey(clip("long.mov")));
    EXPECT_EQ(cache->hapState(clip("long.mov")), "working");
    gate.release(cache->hapKey(clip("long.mov")));

    // Not videos, not files.
    writeBytes(temp.path() / "a.mov.txt", "x");
    fs::create_directories(temp.path() / "folder.mov");
    for (const fs::path& p : {temp.path() / "a.mov.txt", temp.path() / "folder.mov", temp.path() / "none.mov"})
        EXPECT_EQ(cache->hapState(p), "none") << p;
}

TEST_F(MediaCacheJobs, MaskSheetsPerChannelChoice) {
    auto cache = makeCache();
    struct Case {
        const char* clip;
        const char* asked;
        const char* channel;
        int alpha; // of a frame picture's pixel
    };
    // The gray is 128 everywhere; the white clip is a quarter opaque.
    const Case cases[] = {
        {"opaque.mov", "", "luma", 128},
        {"alpha.mov", "", "alpha", 64},
        {"alpha.mov", "luma", "luma", 255},
        {"opaque.mov", "alpha", "alpha", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " " + c.asked);
        MediaCache::MaskInfo info;
        ASSERT_TRUE(waitUntil([&] { return (info = cache->maskInfo(clip(c.clip), c.asked)).state == "ready"; }, 60000))
            << info.state << " " << info.error;
        EXPECT_EQ(info.channel, c.channel);
        EXPECT_EQ(info.key, cache->maskKey(clip(c.clip), c.asked));
        EXPECT_EQ(info.frames, 10);
        EXPECT_EQ(info.fps, 10.0);
        EXPECT_EQ(info.toJson().dump(),
                  fmt::format(R"({{"state":"ready","key":"{}","frames":10,"fps":10,"width":320,"height":240,)"
                              R"("halfWidth":0,"halfHeight":0,"columns":10,"rows":1,"sheetWidth":320,)"
                              R"("sheetHeight":240,"channel":"{}"}})",
                              info.key, c.channel));
        const fs::path entry = root / info.key;
        EXPECT_FALSE(fs::exists(entry / "half"));
        EXPECT_TRUE(fs::exists(entry / "0009.png"));
        EXPECT_FALSE(fs::exists(entry / "0010.png"));
        const Pixel frame = pixelOf(entry / "0003.png", 100, 100);
        EXPECT_EQ(frame.width, 320);
        EXPECT_NEAR(frame.alpha, c.alpha, 1);
        const Pixel sheet = pixelOf(entry / "sheet.png", 3199, 239);
        EXPECT_EQ(sheet.width, 3200);
        EXPECT_EQ(sheet.height, 240);
        EXPECT_NEAR(sheet.alpha, c.alpha, 1);
    }
    // Any other channel text counts as none.
    EXPECT_EQ(cache->maskInfo(clip("alpha.mov"), "Luma").key, cache->maskKey(clip("alpha.mov"), ""));
    EXPECT_EQ(cache->maskInfo(clip("alpha.mov"), "Luma").channel, "alpha");
}

TEST_F(MediaCacheJobs, LargeClipsGetHalfPictures) {
    auto cache = makeCache();
    MediaCache::MaskInfo info;
    ASSERT_TRUE(waitUntil([&] { return (info = cache->maskInfo(clip("wide.mov"), "")).state == "ready"; }, 60000));
    EXPECT_EQ(info.frames, 3);
    EXPECT_EQ(info.halfWidth, 320);
    EXPECT_EQ(info.halfHeight, 180);
    EXPECT_EQ(info.sheetWidth, 480);
    EXPECT_EQ(info.sheetHeight, 270);
    const Pixel half = pixelOf(root / info.key / "half" / "0002.png", 319, 179);
    EXPECT_EQ(half.width, 320);
    EXPECT_EQ(half.height, 180);
    EXPECT_EQ(half.alpha, 128);
    EXPECT_FALSE(fs::exists(root / info.key / "half" / "0003.png"));
}

TEST_F(MediaCacheJobs, MaskFailures) {
    JobGate gate;
    MediaCache::Options options = gate.options();
    options.maxMaskCellBytes = 320 * 240 * 5;
    auto cache = makeCache(std::move(options));
    writeBytes(temp.path() / "notes.txt", "x");
    writeBytes(temp.path() / "broken.mov", "not a clip");
    EXPECT_EQ(cache->maskInfo(temp.path() / "none.mov", "").toJson().dump(),
              R"({"state":"failed","error":"no such file","key":"","frames":0,"fps":0,"width":0,"height":0,)"
              R"("halfWidth":0,"halfHeight":0,"columns":0,"rows":0,"sheetWidth":0,"sheetHeight":0,"channel":""})");
    EXPECT_EQ(cache->maskInfo(temp.path() / "notes.txt", "").error, "not a video file");
    EXPECT_EQ(cache->maskInfo(temp.path(), "").error, "no such file");

    const auto since = logNow();
    for (const fs::path& source : {temp.path() / "broken.mov", clip("opaque.mov")}) {
        MediaCache::MaskInfo info;
        ASSERT_TRUE(waitUntil([&] { return (info = cache->maskInfo(source, "")).state == "failed"; }, 60000));
        EXPECT_FALSE(info.error.empty());
        EXPECT_EQ(countLog("Media cache: mask " + source.string() + " failed: " + info.error, since), 1);
        EXPECT_FALSE(fs::exists(root / (info.key + ".part")));
        EXPECT_FALSE(fs::exists(root / info.key));
    }
    EXPECT_EQ(cache->maskInfo(clip("opaque.mov"), "").error, "the clip is too long for a mask sprite sheet");
    // Failures are answered from memory: no new job.
    EXPECT_EQ(gate.taken().size(), 2u);
}

// Lookups racing with the end of a job: what the job left (a failed or a
// finished mask, a HAP copy turned down) answers them, and none queues the
// job again.
TEST_F(MediaCacheJobs, LookupsAtTheEndOfAJobQueueItOnce) {
    struct Case {
        const char* name;
        bool broken; // else a copy of the small H.264 clip
        std::function<bool(MediaCache&, const fs::path&)> answered;
    };
    const Case cases[] = {
        {"failed mask", true, [](MediaCache& c, const fs::path& f) { return c.maskInfo(f, "").state == "failed"; }},
        {"ready mask", false, [](MediaCache& c, const fs::path& f) { return c.maskInfo(f, "").state == "ready"; }},
        {"no HAP copy", false, [](MediaCache& c, const fs::path& f) { return c.hapState(f) == "none"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobGate gate;
        auto cache = makeCache(gate.options());
        constexpr int clipCount = 60;
        std::vector<fs::path> sources;
        for (int i = 0; i < clipCount; ++i) {
            sources.push_back(temp.path() / c.name / fmt::format("{}.mp4", i));
            fs::create_directories(sources.back().parent_path());
            if (c.broken)
                writeBytes(sources.back(), "not a clip");
            else
                fs::copy_file(clip("h264.mp4"), sources.back());
        }
        for (const fs::path& source : sources) {
            std::atomic<bool> done{false};
            std::vector<std::thread> lookups;
            for (int t = 0; t < 3; ++t)
                lookups.emplace_back([&] {
                    while (!done)
                        if (c.answered(*cache, source)) done = true;
                });
            for (auto& lookup : lookups) lookup.join();
        }
        ASSERT_TRUE(waitUntil([&] { return idle(*cache); }, 20000));
        EXPECT_EQ(gate.taken().size(), std::size_t(clipCount));
    }
}

TEST_F(MediaCacheJobs, DestroyedDuringJobsLeavesNothing) {
    const auto since = logNow();
    {
        auto cache = makeCache();
        cache->maskInfo(clip("slow.mov"), "");
        cache->hapCopy(clip("long.mov"));
        // Both workers have begun their pictures.
        ASSERT_TRUE(waitUntil(
            [&] {
                const auto working = cache->statusJson().get("working");
                return working.size() == 2 && working.at(0).get("frames").asInt(0) > 0 &&
                       working.at(1).get("frames").asInt(0) > 0;
            },
            60000));
    }
    for (const char* kind : {"masks", "videos"}) {
        std::error_code ec;
        EXPECT_TRUE(fs::is_empty(root / kind, ec)) << kind;
    }
    for (const auto& entry : qn::recentLogEntries(500))
        if (entry.time >= since) {
            EXPECT_EQ(entry.message.find("Media cache: "), std::string::npos) << entry.message;
        }
}

} // namespace
