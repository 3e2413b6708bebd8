// The media cache's store: keys, queue, eviction, clearing, status and files.

#include <gtest/gtest.h>

#include "../src/MediaCacheParts.h"
#include "qn/channel/LayoutPaths.h"
#include "MediaCacheSupport.h"

namespace {

using namespace cachetest;
using qn::channel::MediaCache;
namespace mc = qn::channel::mediacache;

constexpr std::size_t kMB = 1048576;

TEST(MediaCacheKeys, HashAndKeyFields) {
    EXPECT_EQ(mc::fnv1a("abc"), 0xe16801510db89efdULL);
    EXPECT_EQ(mc::fnv1a(""), 1469598103934665603ULL);

    TempFolder temp;
    MediaCache cache;
    cache.setRoot(temp.path() / "cache");
    const fs::path clip = temp.path() / "Clip.mov";
    writeBytes(clip, "data");
    const std::string hap = cache.hapKey(clip);
    ASSERT_EQ(hap.size(), 23u);
    EXPECT_TRUE(hap.starts_with("videos/"));
    EXPECT_EQ(hap.find_first_not_of("0123456789abcdef", 7), std::string::npos) << hap;
    EXPECT_EQ(cache.maskKey(clip, "").substr(0, 6), "masks/");
    EXPECT_NE(hap.substr(7), cache.maskKey(clip, "").substr(6));
    EXPECT_NE(cache.maskKey(clip, "luma"), cache.maskKey(clip, "alpha"));

    // The key text is the normalised absolute path, size, time and tag.
    const auto stamp = qn::channel::fileStamp(clip);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(hap, fmt::format("videos/{:016x}",
                               mc::fnv1a(fmt::format("{}|4|{}|hap-1", clip.string(), stamp->writeTime))));
    EXPECT_EQ(cache.maskKey(clip, "luma"),
              fmt::format("masks/{:016x}", mc::fnv1a(fmt::format("{}|4|{}|luma|mask-2", clip.string(), stamp->writeTime))));
    fs::create_directories(temp.path() / "sub");
    EXPECT_EQ(cache.hapKey(temp.path() / "sub" / ".." / "Clip.mov"), hap);
    // A missing file has its own fields; letter case is a different path.
    EXPECT_EQ(cache.hapKey(temp.path() / "none.mov"),
              fmt::format("videos/{:016x}", mc::fnv1a(fmt::format("{}|18446744073709551615|-9223372036854775808|hap-1",
                                                                 (temp.path() / "none.mov").string()))));
    EXPECT_NE(cache.hapKey(temp.path() / "clip.mov"), hap);

    // Touching the file gives a new key.
    setAge(clip, 3);
    EXPECT_NE(cache.hapKey(clip), hap);
}

TEST(MediaCacheFiles, VideoExtensions) {
    for (const char* name : {"a.mov", "a.MOV", "b.mp4", "c.m4v", "d.webm", "e.mkv", "f.mxf", "g.avi", "h.mpg",
                             "i.mpeg", "j.ts", "dir/k.Mp4"})
        EXPECT_TRUE(mc::isVideoFile(name)) << name;
    for (const char* name : {"a.mov.txt", "mov", "a.png", "a.", ".mov.bak", "a.m2ts"})
        EXPECT_FALSE(mc::isVideoFile(name)) << name;
}

TEST(MediaCacheSheet, GeometryTable) {
    struct Case {
        int width, height, frames;
        int cellWidth, cellHeight, columns, rows;
    };
    const Case cases[] = {
        {1920, 1080, 250, 480, 270, 17, 15},
        {1920, 1080, 1000, 314, 177, 26, 39},
        {320, 240, 10, 320, 240, 10, 1},
        {1920, 1080, 1, 480, 270, 1, 1},
        {1000, 1, 3, 480, 2, 3, 1}, // a cell is at least 2 high
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{} x{}", c.width, c.height, c.frames));
        int cw = 0, ch = 0;
        mc::cellSize(c.width, c.height, &cw, &ch);
        const mc::SheetLayout layout = mc::sheetLayout(c.frames, cw, ch, c.width, c.height);
        EXPECT_EQ(layout.cellWidth, c.cellWidth);
        EXPECT_EQ(layout.cellHeight, c.cellHeight);
        EXPECT_EQ(layout.columns, c.columns);
        EXPECT_EQ(layout.rows, c.rows);
        EXPECT_LE(layout.columns * layout.cellWidth, 8192);
    }
    // 1000 frames at 1080p: the sheet is 8164x6903.
    const mc::SheetLayout big = mc::sheetLayout(1000, 480, 270, 1920, 1080);
    EXPECT_EQ(big.columns * big.cellWidth, 8164);
    EXPECT_EQ(big.rows * big.cellHeight, 6903);
    // The shrinking stops at 8 wide even when the sheet stays too tall.
    const mc::SheetLayout huge = mc::sheetLayout(3'000'000, 480, 270, 1920, 1080);
    EXPECT_EQ(huge.cellWidth, 8);
    EXPECT_GT(static_cast<long long>(huge.rows) * huge.cellHeight, 8192);
}

TEST(MediaCacheSheet, BoxResize) {
    // 4x2 to 2x1: each target pixel averages four, rounded to nearest.
    const std::vector<std::uint8_t> plane{0, 1, 10, 10, 1, 1, 10, 11};
    EXPECT_EQ(mc::boxResize(plane, 4, 2, 2, 1), (std::vector<std::uint8_t>{1, 10}));
    // 1x1 to 2x2: target pixels no source maps to stay 0.
    EXPECT_EQ(mc::boxResize({200}, 1, 1, 2, 2), (std::vector<std::uint8_t>{200, 0, 0, 0}));
    // 3x1 to 2x1: x 0 and 1 go to 0, x 2 to 1.
    EXPECT_EQ(mc::boxResize({10, 20, 255}, 3, 1, 2, 1), (std::vector<std::uint8_t>{15, 255}));
}

TEST(MediaCacheQueue, MaskJobsFirstAndOneWorkerPerKind) {
    TempFolder temp;
    JobGate gate;
    auto cache = std::make_unique<MediaCache>(gate.options());
    cache->setRoot(temp.path() / "cache");
    for (const char* name : {"busy.mov", "b.mov", "c.mov", "d.mov"}) writeBytes(temp.path() / name, "not a clip");

    // Both workers held on a first job each.
    gate.holdAll(true);
    cache->requestScan(temp.path() / "X");
    cache->hapCopy(temp.path() / "busy.mov");
    ASSERT_TRUE(gate.waitTaken(2));

    cache->requestScan(temp.path() / "A");
    EXPECT_FALSE(cache->hapCopy(temp.path() / "b.mov"));
    EXPECT_EQ(cache->maskInfo(temp.path() / "c.mov", "").state, "working");
    EXPECT_EQ(cache->maskInfo(temp.path() / "d.mov", "luma").state, "working");
    // Asked again while queued: nothing new.
    EXPECT_EQ(cache->hapState(temp.path() / "b.mov"), "working");
    EXPECT_EQ(cache->maskInfo(temp.path() / "c.mov", "").state, "working");
    EXPECT_EQ(cache->statusJson().get("queued").asInt(-1), 3);
    gate.holdAll(false);
    ASSERT_TRUE(gate.waitTaken(6));
    ASSERT_TRUE(waitUntil([&] { return cache->hapState(temp.path() / "b.mov") == "none"; }, 20000));

    const std::string scanX = "scan:" + (temp.path() / "X").string();
    const std::string scanA = "scan:" + (temp.path() / "A").string();
    std::vector<std::string> worker0, worker1;
    for (const std::string& key : gate.taken()) (key.starts_with("videos/") ? worker1 : worker0).push_back(key);
    EXPECT_EQ(worker0, (std::vector<std::string>{scanX, cache->maskKey(temp.path() / "c.mov", ""),
                                                 cache->maskKey(temp.path() / "d.mov", "luma"), scanA}));
    EXPECT_EQ(worker1, (std::vector<std::string>{cache->hapKey(temp.path() / "busy.mov"),
                                                 cache->hapKey(temp.path() / "b.mov")}));
    EXPECT_EQ(gate.taken().size(), 6u);
}

TEST(MediaCacheQueue, ScanRequestsAThirtySecondRuleOnTheDrivenClock) {
    TempFolder temp;
    JobGate gate;
    std::mutex clockMutex;
    MediaCache::Clock::time_point now{};
    auto clock = [&] {
        std::lock_guard lock(clockMutex);
        return now;
    };
    auto advance = [&](std::chrono::nanoseconds by) {
        std::lock_guard lock(clockMutex);
        now += by;
    };
    MediaCache cache(gate.options(clock));
    cache.setRoot(temp.path() / "cache");
    const fs::path folder = temp.path() / "layouts";
    const std::string key = "scan:" + folder.string();
    auto scans = [&] {
        const auto taken = gate.taken();
        return std::count(taken.begin(), taken.end(), key);
    };

    writeBytes(folder / "a.html", R"(<iframe src="https://example.org/">)");

    gate.hold(key);
    cache.requestScan(folder);
    ASSERT_TRUE(gate.waitTaken(1));
    advance(std::chrono::seconds(10));
    cache.requestScan(folder); // within 30 s: ignored
    advance(std::chrono::seconds(21));
    cache.requestScan(folder); // 31 s after the first, but that scan still runs: dropped
    gate.release(key);
    ASSERT_TRUE(waitUntil([&] { return cache.folderMedia(folder).get("web").size() == 1; }, 20000));
    advance(std::chrono::nanoseconds(29'999'999'999));
    cache.requestScan(folder); // just within 30 s of the last accepted request
    EXPECT_EQ(scans(), 1);
    advance(std::chrono::nanoseconds(1));
    cache.requestScan(folder);
    ASSERT_TRUE(gate.waitTaken(2));
    EXPECT_EQ(scans(), 2);
}

class MediaCacheStore : public ::testing::Test {
protected:
    MediaCacheStore() {
        root = temp.path() / "cache";
        cache = std::make_unique<MediaCache>(gate.options());
        cache->setRoot(root);
    }
    TempFolder temp;
    JobGate gate;
    fs::path root;
    std::unique_ptr<MediaCache> cache;
};

TEST_F(MediaCacheStore, EvictionRemovesTheLeastRecentlyUsedOutsideTenMinutes) {
    makeEntry(root, "masks/0000000000000001", kMB, 20);
    makeEntry(root, "videos/0000000000000002", kMB, 15);
    makeEntry(root, "masks/0000000000000003", kMB, 5);
    writeBytes(root / "masks" / "0000000000000004.part" / "x", std::string(kMB, 'p'));
    const auto since = logNow();
    ASSERT_TRUE(cache->setMaxDiskMB(1));
    // The ".part" folder counts but stays, so even the 5-minute entry alone
    // leaves the cache over its limit.
    EXPECT_FALSE(fs::exists(root / "masks/0000000000000001"));
    EXPECT_FALSE(fs::exists(root / "videos/0000000000000002"));
    EXPECT_TRUE(fs::exists(root / "masks/0000000000000003"));
    EXPECT_TRUE(fs::exists(root / "masks/0000000000000004.part"));
    EXPECT_EQ(countLog("Media cache: masks/0000000000000001 removed (not used for the longest time; the cache is "
                       "limited to 1 MB)",
                       since),
              1);
    EXPECT_EQ(countLog("Media cache: 2 MB, more than its 1 MB, but the rest was used in the last 10 minutes", since), 1);
}

TEST_F(MediaCacheStore, EvictionStopsAtTheLimit) {
    makeEntry(root, "masks/0000000000000001", kMB, 20);
    makeEntry(root, "masks/0000000000000002", kMB, 15);
    makeEntry(root, "masks/0000000000000003", kMB, 5);
    ASSERT_TRUE(cache->setMaxDiskMB(2));
    EXPECT_FALSE(fs::exists(root / "masks/0000000000000001"));
    EXPECT_TRUE(fs::exists(root / "masks/0000000000000002"));
    EXPECT_TRUE(fs::exists(root / "masks/0000000000000003"));
}

TEST_F(MediaCacheStore, NothingRecentIsEvictedAndNoLimitMeansNone) {
    makeEntry(root, "masks/0000000000000001", kMB, 9);
    makeEntry(root, "masks/0000000000000002", kMB, 1);
    makeEntry(root, "masks/0000000000000003", kMB, 0);
    auto since = logNow();
    ASSERT_TRUE(cache->setMaxDiskMB(1));
    EXPECT_EQ(countLog("Media cache: 3 MB, more than its 1 MB, but the rest was used in the last 10 minutes", since), 1);
    EXPECT_EQ(cache->statusJson().get("masks").size(), 3u);

    // Limits of 0 and below store 0 and evict nothing, even old entries.
    for (const auto& child : fs::directory_iterator(root / "masks")) setAge(child.path() / "info.json", 60);
    since = logNow();
    ASSERT_TRUE(cache->setMaxDiskMB(-5));
    EXPECT_EQ(cache->maxDiskMB(), 0);
    EXPECT_EQ(cache->statusJson().get("masks").size(), 3u);
    EXPECT_EQ(qn::web::Json::parse(readBytes(root / "settings.json"))->get("maxDiskMB"), qn::web::Json(0));
    // An entry with no readable "info.json" goes first.
    fs::remove(root / "masks/0000000000000002/info.json");
    ASSERT_TRUE(cache->setMaxDiskMB(2));
    EXPECT_FALSE(fs::exists(root / "masks/0000000000000002"));
    EXPECT_TRUE(fs::exists(root / "masks/0000000000000001"));
}

TEST_F(MediaCacheStore, SettingsKeepOtherMembersAndAFailedWriteKeepsTheOldLimit) {
    EXPECT_EQ(cache->maxDiskMB(), 20480); // no file yet
    writeBytes(root / "settings.json", R"({"other": [1], "maxDiskMB": 7})");
    EXPECT_EQ(cache->maxDiskMB(), 7);
    ASSERT_TRUE(cache->setMaxDiskMB(300));
    const auto written = qn::web::Json::parse(readBytes(root / "settings.json"));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->dump(), R"({"other":[1],"maxDiskMB":300})");
    writeBytes(root / "settings.json", "not json");
    EXPECT_EQ(cache->maxDiskMB(), 20480);
    ASSERT_TRUE(cache->setMaxDiskMB(300));

    // The new settings cannot be written beside the old ones.
    fs::create_directories(root / "settings.json.tmp" / "in-the-way");
    std::string error;
    EXPECT_FALSE(cache->setMaxDiskMB(5, &error));
    EXPECT_EQ(error, "Is a directory");
    EXPECT_EQ(cache->maxDiskMB(), 300);
    EXPECT_TRUE(fs::exists(root / "settings.json.tmp" / "in-the-way"));
}

TEST_F(MediaCacheStore, PendingEntriesSurviveEvictionAndClear) {
    const fs::path clip = temp.path() / "busy.mov";
    writeBytes(clip, "not a clip");
    const std::string key = cache->maskKey(clip, "");
    gate.hold(key);
    EXPECT_EQ(cache->maskInfo(clip, "").state, "working");
    ASSERT_TRUE(gate.waitTaken(1));
    makeEntry(root, key, kMB, 60); // as if a job of the same key were writing it
    makeEntry(root, "masks/0000000000000001", kMB, 30);
    makeEntry(root, "videos/0000000000000002", kMB, 30);
    writeBytes(root / "videos/0000000000000003.part/x", "part");

    ASSERT_TRUE(cache->setMaxDiskMB(1));
    EXPECT_TRUE(fs::exists(root / key));
    EXPECT_FALSE(fs::exists(root / "masks/0000000000000001"));
    EXPECT_FALSE(fs::exists(root / "videos/0000000000000002"));
    ASSERT_TRUE(cache->setMaxDiskMB(0));

    makeEntry(root, "masks/0000000000000001", 100, 30);
    makeEntry(root, "videos/0000000000000002", kMB, 30);
    EXPECT_EQ(cache->clear("masks/0000000000000009"), 0u);
    EXPECT_EQ(cache->clear("masks/0000000000000001"), 100u);
    EXPECT_FALSE(fs::exists(root / "masks/0000000000000001"));
    EXPECT_TRUE(fs::exists(root / "videos/0000000000000002"));
    EXPECT_EQ(cache->clear(""), kMB);
    EXPECT_TRUE(fs::exists(root / key));
    EXPECT_TRUE(fs::exists(root / "videos/0000000000000003.part"));
    fs::remove_all(root / key);
    gate.release(key);
    // The job fails on its clip and leaves nothing; a clear forgets the failure.
    ASSERT_TRUE(waitUntil([&] { return cache->maskInfo(clip, "").state == "failed"; }, 20000));
    EXPECT_FALSE(fs::exists(root / (key + ".part")));
    EXPECT_FALSE(cache->maskInfo(clip, "").error.empty());
    cache->clear(key);
    EXPECT_EQ(cache->maskInfo(clip, "").state, "working");
}

TEST_F(MediaCacheStore, StatusOfEmptyAndFilledRoots) {
    auto status = cache->statusJson();
    std::vector<std::string> names;
    for (const auto& [name, value] : status.members()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"root", "bytes", "maxDiskMB", "masks", "videos", "hap", "skipped",
                                               "working", "queued"}));
    EXPECT_EQ(status.get("root").asString(""), root.string());
    EXPECT_EQ(status.get("bytes").asInt(-1), 0);
    EXPECT_EQ(status.get("masks").size(), 0u);
    EXPECT_EQ(status.get("videos").size(), 0u);

    const fs::path source = temp.path() / "src.mov";
    writeBytes(source, "s");
    const std::string maskInfo = R"({"source": ")" + source.string() + R"(", "frames": 3, "fps": 25, "width": 8, )"
                                 R"("height": 4, "channel": "luma"})";
    makeEntry(root, "masks/00000000000000aa", 1000, 20, maskInfo);
    makeEntry(root, "videos/00000000000000bb", 500, 2, R"({"source": "/nowhere.mov", "codec": "prores", "alpha": true})");
    makeEntry(root, "videos/00000000000000cc", 300, 2, "not json"); // counted, not listed
    writeBytes(root / "masks/00000000000000dd.part/x", std::string(200, 'p'));
    ASSERT_TRUE(cache->setMaxDiskMB(0));
    const std::size_t settings = fs::file_size(root / "settings.json");
    status = cache->statusJson();
    EXPECT_EQ(status.get("bytes").asInt(-1), static_cast<std::int64_t>(1000 + 500 + 300 + 200 + settings));
    ASSERT_EQ(status.get("masks").size(), 1u);
    ASSERT_EQ(status.get("videos").size(), 1u);
    const auto& mask = status.get("masks").at(0);
    names.clear();
    for (const auto& [name, value] : mask.members()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"key", "source", "exists", "frames", "fps", "width", "height",
                                               "channel", "bytes", "lastUsed", "recent"}));
    EXPECT_EQ(mask.get("exists"), qn::web::Json(true));
    EXPECT_EQ(mask.get("frames").asInt(0), 3);
    EXPECT_EQ(mask.get("recent"), qn::web::Json(false));
    const auto ageMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() -
                       mask.get("lastUsed").asInt(0);
    EXPECT_NEAR(static_cast<double>(ageMs), 20 * 60000.0, 5000.0);
    const auto& video = status.get("videos").at(0);
    EXPECT_EQ(video.get("exists"), qn::web::Json(false));
    EXPECT_EQ(video.get("codec").asString(""), "prores");
    EXPECT_EQ(video.get("alpha"), qn::web::Json(true));
    EXPECT_EQ(video.get("recent"), qn::web::Json(true));
    EXPECT_EQ(video.get("bytes").asInt(0), 500);
}

TEST_F(MediaCacheStore, CacheFileNames) {
    const std::string entry = "masks/0123456789abcdef/";
    for (const char* name : {"0007.png", "half/0007.png", "sheet.png", "info.json", "half/sheet.png", "clip.mov"})
        writeBytes(root / entry / name, "x");
    writeBytes(root / "videos/0123456789abcdef/clip.mov", "x");
    fs::create_directories(root / entry / "0008.png");
    fs::create_symlink(root / entry / "0007.png", root / entry / "0009.png");
    struct Case {
        std::string relative;
        bool served;
    };
    const Case cases[] = {
        {entry + "0007.png", true},
        {entry + "half/0007.png", true},
        {entry + "sheet.png", true},
        {entry + "info.json", true},
        {"masks/0123456789ABCDEF/0007.png", true}, // hex digits of either case
        {entry + "half/sheet.png", false},
        {entry + "clip.mov", false},
        {"videos/0123456789abcdef/clip.mov", false},
        {entry + "007.png", false},
        {entry + "00007.png", false},
        {entry + "0008.png", false}, // a folder
        {entry + "0009.png", false}, // a link
        {entry + "0010.png", false}, // missing
        {entry + "../0123456789abcdef/0007.png", false},
        {"masks/0123456789abcdeg/0007.png", false},
        {"masks/0123456789abcde/00007.png", false},
        {"masks/0123456789abcdef", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relative);
        const auto file = cache->cacheFile(c.relative);
        EXPECT_EQ(file.has_value(), c.served);
        if (file) {
            EXPECT_TRUE(file->string().starts_with((root / "masks/0123456789abcdef/").string())) << *file;
        }
    }
}

TEST(MediaCacheRoot, DefaultIsTheTemporaryFolder) {
    MediaCache cache;
    const char* tmp = std::getenv("TMPDIR");
    const fs::path expected = (tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path()) / "qn-media-cache";
    EXPECT_EQ(cache.root(), expected);
    cache.setRoot("/x/y");
    EXPECT_EQ(cache.root(), fs::path("/x/y"));
}

} // namespace
