// The layout folder scan: what layouts name, what is listed and prepared.

#include <gtest/gtest.h>

#include "../src/MediaCacheParts.h"
#include "MediaCacheSupport.h"

namespace {

using namespace cachetest;
using qn::channel::MediaCache;
using qn::web::Json;
namespace mc = qn::channel::mediacache;

TEST(MediaCacheScanText, TagsAndAttributes) {
    EXPECT_EQ(mc::findTags("<a x><a y><a", "<a"), (std::vector<std::string>{"<a x", "<a y"}));
    EXPECT_EQ(mc::findTags("<lu-video src=a><lu-video-x>", "<lu-video"),
              (std::vector<std::string>{"<lu-video src=a", "<lu-video-x"}));
    struct Case {
        const char* text;
        const char* name;
        std::vector<std::string> values;
    };
    const Case cases[] = {
        {R"( src="a" src = 'b'  src	=	"c")", " src", {"a", "b", "c"}},
        {R"( data-src="a")", " src", {}}, // no blank before src
        {R"( src=a src="b)", " src", {}},         // no quote, an unclosed quote
        {R"( src="it's" src='say "hi"')", " src", {"it's", R"(say "hi")"}},
        {R"(data-mask="m.mov")", "data-mask", {"m.mov"}},
        {R"( src="")", " src", {""}},
    };
    for (const Case& c : cases) EXPECT_EQ(mc::attributeValues(c.text, c.name), c.values) << c.text;
    EXPECT_EQ(mc::firstAttribute(R"( src="x" src="y")", " src"), "x");
    EXPECT_EQ(mc::firstAttribute("", " src"), "");
}

class MediaCacheScan : public ::testing::Test {
protected:
    MediaCacheScan() {
        folder = temp.path() / "layouts";
        fs::create_directories(folder);
        cache = std::make_unique<MediaCache>(gate.options());
        cache->setRoot(temp.path() / "cache");
    }

    // Runs one scan and gives what it listed.
    Json scan() {
        cache->clear("masks/none"); // a request is accepted at once after a clear
        const std::string key = "scan:" + folder.string();
        const std::size_t done = gate.doneCount(key);
        cache->requestScan(folder);
        EXPECT_TRUE(waitUntil([&] { return gate.doneCount(key) > done; }, 60000));
        return cache->folderMedia(folder);
    }
    // The keys of the jobs a scan asked for, once they are all taken.
    std::vector<std::string> requested(std::size_t count) {
        EXPECT_TRUE(gate.waitTaken(count));
        auto keys = gate.taken();
        keys.erase(std::remove_if(keys.begin(), keys.end(), [](const std::string& k) { return k.starts_with("scan:"); }),
                   keys.end());
        return keys;
    }
    static std::vector<std::string> strings(const Json& list) {
        std::vector<std::string> out;
        for (const Json& item : list.items()) out.push_back(item.isString() ? item.asString("") : item.dump());
        return out;
    }

    TempFolder temp;
    JobGate gate;
    fs::path folder;
    std::unique_ptr<MediaCache> cache;
};

TEST_F(MediaCacheScan, WhatLayoutsName) {
    const fs::path outside = temp.path() / "outside";
    for (const char* name : {"shows/clips/intro.mov", "shows/clips/b.mov", "shows/wipes/wipe.mov",
                             "shows/wipes/second.MOV", "shows/clip.mp4", "shows/notes.txt"})
        writeBytes(folder / name, "clip");
    writeBytes(outside / "outside.mov", "clip");
    writeBytes(outside / "hidden.html", R"(<iframe src="https://outside.example/">)");
    fs::create_directory_symlink(outside, folder / "shows" / "escape");
    fs::create_symlink(outside / "outside.mov", folder / "shows" / "clips" / "link.mov");
    fs::create_symlink(outside / "hidden.html", folder / "linked.html");

    writeBytes(folder / "shows" / "a.html", R"(
<lu-video src="clips/intro.mov"></lu-video>
<lu-video src="../../outside/outside.mov">
<lu-video filename="b.mov" path="clips">
<lu-video filename="intro.mov" path="clips" src="clips/intro.mov">
<lu-video src="{{clip}}"> <lu-video data-src="clip.mp4"> <lu-video src="missing.mov">
<lu-video src="http://host/x.mov"> <lu-video src="/clip.mp4"> <lu-video src="notes.txt">
<lu-video src="clips/link.mov"> <lu-video src="escape/outside.mov"> <lu-video src="clips">
<lu-video src='clips\intro.mov'>
<lu-ndi machine="STUDIO" source="Cam 1"> <lu-ndi source='Cam 2'> <lu-ndi source="{{cam}}">
<lu-ndi machine="{{m}}" source="Cam 3"> <lu-ndi machine="X">
<lu-stream src="srt://host:9000?passphrase=secret"> <lu-stream src="srt://host:9000?passphrase=secret" transport="udp">
<lu-stream src="host:9000"> <lu-stream src="rtsp://{{host}}/">
<iframe src="https://example.org/a"> <iframe src="http://example.org/b"> <iframe src="//cdn/x">
<iframe src="about:blank"> <iframe src="httpx://no"> <iframe src="https://{{x}}/">
<div data-mask="wipes/wipe.mov"></div> <lu-mask src="wipes\second.MOV"> <lu-mask src="wipes/wipe.mov">
<div data-mask="C:/x.mov"> <div data-mask="https://x/y.mov"> <div data-mask="{{m}}.mov">
<div data-mask="../../outside/outside.mov"> <div data-mask="escape/outside.mov"> <div data-mask="clip.mp4x">
)");
    writeBytes(folder / "b.htm", R"(<lu-video src="shows/clip.mp4"><lu-ndi source="Cam 1">)");
    writeBytes(folder / "c.txt", R"(<lu-video src="shows/clip.mp4"><lu-ndi source="Not listed">)");

    gate.holdAll(true);
    cache->requestScan(folder);
    ASSERT_TRUE(gate.waitTaken(1));
    gate.holdAll(false);
    const std::string key = "scan:" + folder.string();
    ASSERT_TRUE(waitUntil([&] { return gate.doneCount(key) == 1; }, 60000));
    const Json media = cache->folderMedia(folder);
    std::vector<std::string> names;
    for (const auto& [name, value] : media.members()) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"ndi", "streams", "files", "web"}));
    EXPECT_EQ(strings(media.get("ndi")), (std::vector<std::string>{"Cam 1", "Cam 2", "STUDIO (Cam 1)"}));
    EXPECT_EQ(media.get("streams").dump(),
              R"([{"url":"srt://host:9000?passphrase=secret","transport":"tcp"},)"
              R"({"url":"srt://host:9000?passphrase=secret","transport":"udp"}])");
    EXPECT_EQ(strings(media.get("files")),
              (std::vector<std::string>{"shows/clip.mp4", "shows/clips/b.mov", "shows/clips/intro.mov"}));
    EXPECT_EQ(strings(media.get("web")), (std::vector<std::string>{"http://example.org/b", "https://example.org/a"}));

    // Mask sheets (channel left to the job) first, then HAP copies, each once.
    std::vector<std::string> masks, videos;
    for (const std::string& k : requested(6)) (k.starts_with("masks/") ? masks : videos).push_back(k);
    EXPECT_EQ(masks, (std::vector<std::string>{cache->maskKey(folder / "shows/wipes/second.MOV", ""),
                                               cache->maskKey(folder / "shows/wipes/wipe.mov", "")}));
    EXPECT_EQ(videos, (std::vector<std::string>{cache->hapKey(folder / "shows/clip.mp4"),
                                                cache->hapKey(folder / "shows/clips/b.mov"),
                                                cache->hapKey(folder / "shows/clips/intro.mov")}));
}

TEST_F(MediaCacheScan, AVideoIsReadFromItsLayoutsFolderFirstThenFromTheRoot) {
    for (const char* name : {"clips/pr.mov", "root.mov", "both.mov", "shows/both.mov", "same.mov"})
        writeBytes(folder / name, "clip");
    // The layout's own link is what a layer plays; it gets no copy, and the
    // root's file of that name is not read in its place.
    fs::create_symlink(folder / "clips" / "pr.mov", folder / "shows" / "same.mov");
    writeBytes(folder / "shows" / "prores.html", R"(<lu-video src="../clips/pr.mov"> <lu-video src="root.mov">
<lu-video src="both.mov"> <lu-video src="same.mov"> <lu-video src="../../outside.mov">)");
    writeBytes(folder / "top.html", R"(<lu-video src="../clips/pr.mov">)");
    writeBytes(temp.path() / "outside.mov", "clip");

    EXPECT_EQ(strings(scan().get("files")), (std::vector<std::string>{"clips/pr.mov", "root.mov", "shows/both.mov"}));
    auto keys = requested(4);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> wanted{cache->hapKey(folder / "clips/pr.mov"), cache->hapKey(folder / "root.mov"),
                                    cache->hapKey(folder / "shows/both.mov")};
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(keys, wanted);
}

TEST_F(MediaCacheScan, DepthAndSizeLimits) {
    fs::path deep = folder;
    for (int depth = 0; depth <= 6; ++depth) {
        writeBytes(deep / "page.html", fmt::format(R"(<iframe src="https://depth{}/">)", depth));
        deep /= fmt::format("d{}", depth);
    }
    writeBytes(folder / "big.html", R"(<iframe src="https://big/">)" + std::string(4194304 - 27, ' '));
    writeBytes(folder / "bigger.html", R"(<iframe src="https://bigger/">)" + std::string(4194304 - 29, ' '));
    const Json media = scan();
    // The top page is depth 0, so d0/page.html is depth 1 ... d4/page.html depth 5.
    EXPECT_EQ(strings(media.get("web")),
              (std::vector<std::string>{"https://big/", "https://depth0/", "https://depth1/", "https://depth2/",
                                        "https://depth3/", "https://depth4/", "https://depth5/"}));
}

TEST_F(MediaCacheScan, TheWalkEndsAfterTwentyThousandEntries) {
    for (int i = 0; i < 20001; ++i)
        writeBytes(folder / fmt::format("{:05}.html", i), fmt::format(R"(<iframe src="https://p{}/">)", i));
    EXPECT_EQ(scan().get("web").size(), 20000u);
}

TEST_F(MediaCacheScan, NearTheLimitNothingIsPrepared) {
    writeBytes(folder / "clip.mov", "clip");
    writeBytes(folder / "mask.mov", "clip");
    writeBytes(folder / "a.html", R"(<lu-video src="clip.mov"><div data-mask="mask.mov">)");
    ASSERT_TRUE(cache->setMaxDiskMB(1000));
    // 900 MB on disk in a sparse file.
    const fs::path filler = temp.path() / "cache" / "videos" / "0000000000000001" / "clip.mov";
    fs::create_directories(filler.parent_path());
    { std::ofstream(filler) << ""; }
    fs::resize_file(filler, 900ULL * 1048576);
    const auto since = logNow();
    EXPECT_EQ(strings(scan().get("files")), std::vector<std::string>{"clip.mov"});
    EXPECT_EQ(countLog("Media cache: near its 1000 MB, the folder's other mask clips are made when a layout needs them",
                       since),
              1);
    EXPECT_TRUE(requested(1).empty());

    // Below 80 % both are asked for.
    fs::resize_file(filler, 799ULL * 1048576);
    scan();
    auto keys = requested(4);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{cache->maskKey(folder / "mask.mov", ""),
                                              cache->hapKey(folder / "clip.mov")}));
}

TEST_F(MediaCacheScan, AFolderThatCannotBeWalkedGivesEmptyLists) {
    EXPECT_EQ(cache->folderMedia(folder), mc::emptyFolderMedia());
    fs::remove_all(folder);
    EXPECT_EQ(scan(), mc::emptyFolderMedia());
    cache->requestScan({}); // nothing for an empty path
    EXPECT_EQ(gate.taken().size(), 1u);
}

} // namespace
