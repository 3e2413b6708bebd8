// The media cache behind the layout routes, asked with curl.

#include <gtest/gtest.h>

#include "LayoutTestSupport.h"
#include "MediaCacheSupport.h"

namespace {

using namespace cachetest;
using layouttest::channelConfig;
using layouttest::Registry;
using layouttest::RouteServer;
using qn::channel::MediaCache;
using qn::web::Json;
using qn::web::test::runProgram;

struct Answer {
    int status = 0;
    std::string headers;
    std::string body;
    Json json() const { return Json::parse(body).value_or(Json()); }
};

class MediaCacheRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        clips = new TempFolder("qn-cache-route-clips");
        const fs::path c = clips->path();
        const std::string gray = "color=c=0x808080:s=";
        ok = makeClip({"-f", "lavfi", "-i", gray + "640x360:r=25:d=0.4", "-c:v", "prores", "-profile:v", "0"},
                      c / "prores.mov") &&
             makeClip({"-f", "lavfi", "-i", gray + "64x64:r=25:d=0.2", "-c:v", "libx264", "-pix_fmt", "yuv420p"},
                      c / "h264.mp4") &&
             makeClip({"-f", "lavfi", "-i", gray + "320x240:r=10:d=1", "-c:v", "png", "-pix_fmt", "rgb24"},
                      c / "wipe.mov");
    }
    static void TearDownTestSuite() {
        delete clips;
        clips = nullptr;
    }

    MediaCacheRoutes() : registry(temp.path() / "default") {
        folder = temp.path() / "layouts";
        root = temp.path() / "cache";
        MediaCache::instance().setRoot(root);
        MediaCache::instance().clear(""); // what earlier tests left in memory
        registry.add(channelConfig("main", "lumora", folder));
        registry.add(channelConfig("web", "web", folder));
    }

    void SetUp() override {
        ASSERT_TRUE(ok) << "clips could not be made";
        for (const char* name : {"prores.mov", "h264.mp4", "wipe.mov"}) {
            fs::create_directories(folder / "clips");
            fs::copy_file(clips->path() / name, folder / "clips" / name);
        }
        fs::copy_file(clips->path() / "wipe.mov", temp.path() / "outside.mov");
        server = std::make_unique<RouteServer>(registry.host());
        ASSERT_TRUE(server->listening());
    }

    Answer request(const std::string& target, const std::string& method = "GET", const std::string& body = "") {
        const fs::path out = temp.path() / "out";
        const fs::path head = temp.path() / "head";
        std::vector<std::string> args{"curl", "-s", "--path-as-is", "--noproxy", "*", "-X", method, "-o", out.string(),
                                      "-D", head.string(), "-w", "%{http_code}"};
        if (!body.empty() || method == "PATCH") {
            args.push_back("--data-binary");
            args.push_back(body);
        }
        args.push_back(server->url() + target);
        Answer a;
        a.status = std::atoi(runProgram(args).output.c_str());
        a.headers = readBytes(head);
        a.body = readBytes(out);
        return a;
    }

    static inline TempFolder* clips = nullptr;
    static inline bool ok = false;
    TempFolder temp;
    Registry registry;
    fs::path folder, root;
    std::unique_ptr<RouteServer> server;
};

TEST_F(MediaCacheRoutes, CopiesAndMasksAreMadeAndServed) {
    const std::string copies = "/api/channels/main/lumora/video-copies?files=clips/prores.mov%0Aclips/h264.mp4%0A"
                               "../clips/prores.mov%0A%0Aclips/missing.mov";
    Answer a = request(copies);
    ASSERT_EQ(a.status, 200) << a.body;
    // The H.264 clip is skipped as soon as its turn comes.
    Json states = a.json();
    EXPECT_NE(states.get("clips/h264.mp4").asString(""), "ready");
    states["clips/h264.mp4"] = "working";
    EXPECT_EQ(states.dump(), R"({"clips/prores.mov":"working","clips/h264.mp4":"working",)"
                             R"("../clips/prores.mov":"none","clips/missing.mov":"none"})");
    ASSERT_TRUE(waitUntil([&] { return request(copies).json().get("clips/prores.mov").asString("") == "ready"; }, 60000));
    // Its turn comes after the ProRes copy's: skipped then.
    EXPECT_TRUE(waitUntil([&] { return request(copies).json().get("clips/h264.mp4").asString("") == "none"; }, 10000));
    const std::string hapKey = MediaCache::instance().hapKey(folder / "clips" / "prores.mov");
    EXPECT_EQ(runProgram({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,codec_tag_string", "-of",
                          "default=nw=1", (root / hapKey / "clip.mov").string()})
                  .output,
              "codec_name=hap\ncodec_tag_string=Hap1\n");

    const std::string mask = "/api/channels/main/lumora/mask?file=clips/wipe.mov&channel=luma";
    EXPECT_EQ(request(mask).json().get("state").asString(""), "working");
    Json info;
    ASSERT_TRUE(waitUntil([&] { return (info = request(mask).json()).get("state").asString("") == "ready"; }, 60000));
    const std::string key = info.get("key").asString("");
    EXPECT_EQ(info.get("channel").asString(""), "luma");
    EXPECT_EQ(info.get("src").asString(""), "/lumora/cache/" + key + "/%04d.png");
    EXPECT_FALSE(info.has("half"));
    EXPECT_EQ(info.get("sheet").asString(""), "/lumora/cache/" + key + "/sheet.png");
    EXPECT_EQ(info.get("sheetFile").asString(""), "cache:" + key + "/sheet.png");

    std::string upper = key;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const std::string& url : {info.get("sheet").asString(""), "/lumora/cache/" + key + "/0009.png",
                                   "/lumora/cache/" + key + "/info.json", "/lumora/cache/masks/" + upper.substr(6) + "/0000.png"}) {
        SCOPED_TRACE(url);
        a = request(url);
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.headers.find("Cache-Control: public, max-age=31536000, immutable"), std::string::npos) << a.headers;
    }
    EXPECT_EQ(request(info.get("sheet").asString("")).body, readBytes(root / key / "sheet.png"));
    EXPECT_NE(request("/lumora/cache/" + key + "/0000.png").headers.find("Content-Type: image/png"), std::string::npos);

    // Nothing else under the cache is served.
    writeBytes(root / key / "half" / "sheet.png", "x");
    for (const std::string& url :
         {"/lumora/cache/" + hapKey + "/clip.mov", "/lumora/cache/" + key + "/../../" + hapKey + "/clip.mov",
          "/lumora/cache/" + key + "/%2e%2e/%2e%2e/" + hapKey + "/clip.mov", "/lumora/cache/" + key + "/half/sheet.png",
          std::string("/lumora/cache/settings.json"), "/lumora/cache/" + key + "/0010.png", "/lumora/cache/" + key + "/000.png",
          "/lumora/cache/" + key + "/./0000.png", "/lumora/cache/" + key + "//0000.png",
          "/lumora/cache/masks/../" + hapKey + "/info.json", "/lumora/cache/" + key + "/0000.png%00",
          "/lumora/cache/" + key + "/0000.png/", "/lumora/cache/" + key}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(request(url).status, 404);
    }

    // Mask and copy routes keep to the layout folder.
    for (const char* file : {"../outside.mov", "/x.mov", "clips..mov", "a/../../outside.mov"})
        EXPECT_EQ(request(std::string("/api/channels/main/lumora/mask?file=") + file).json().get("error").asString(""),
                  "file must be a file inside the layout folder");
    EXPECT_EQ(request("/api/channels/web/lumora/mask?file=clips/wipe.mov").status, 409);
    EXPECT_EQ(request("/api/channels/main/lumora/mask?file=clips/notes.txt").json().get("error").asString(""),
              "no such file");

    // The status lists both; a clear frees one and the next lookup queues it again.
    Json status = request("/api/media-cache").json();
    ASSERT_EQ(status.get("masks").size(), 1u);
    ASSERT_EQ(status.get("videos").size(), 1u);
    EXPECT_EQ(status.get("skipped").dump(),
              Json(Json::Array{Json{{"source", (folder / "clips" / "h264.mp4").string()},
                                    {"reason", "h264 is decoded cheaply (on the GPU)"}}})
                  .dump());
    a = request("/api/media-cache?key=" + key, "DELETE");
    EXPECT_EQ(a.status, 200);
    EXPECT_GT(a.json().get("freed").asInt(0), 0);
    EXPECT_FALSE(fs::exists(root / key));
    EXPECT_EQ(request(mask).json().get("state").asString(""), "working");
    ASSERT_TRUE(waitUntil([&] { return request(mask).json().get("state").asString("") == "ready"; }, 60000));
    status = request("/api/media-cache").json();
    std::int64_t entryBytes = 0;
    for (const char* kind : {"masks", "videos"})
        for (const Json& entry : status.get(kind).items()) entryBytes += entry.get("bytes").asInt(0);
    a = request("/api/media-cache", "DELETE");
    EXPECT_EQ(a.json().get("freed").asInt(0), entryBytes);
    status = request("/api/media-cache").json();
    EXPECT_EQ(status.get("masks").size(), 0u);
    EXPECT_EQ(status.get("videos").size(), 0u);
    EXPECT_EQ(status.get("skipped").size(), 0u);
}

TEST_F(MediaCacheRoutes, TheListingTellsWhatTheLastScanFound) {
    writeBytes(folder / "show.html", R"(<lu-video src="clips/prores.mov"><lu-video src="clips/h264.mp4">
<div data-mask="clips/wipe.mov"></div><div data-mask="../outside.mov"></div>
<lu-stream src="rtmp://host/live?key=secret">)");
    const std::string listing = "/api/channels/main/lumora/layouts";
    Answer a = request(listing);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json().get("ready").dump(), R"({"ndi":[],"streams":[],"files":[],"web":[]})");
    Json ready;
    ASSERT_TRUE(waitUntil([&] { return (ready = request(listing).json().get("ready")).get("files").size() == 2; }, 60000));
    EXPECT_EQ(ready.dump(), R"({"ndi":[],"streams":[{"url":"rtmp://host/live?key=secret","transport":"tcp"}],)"
                            R"("files":["clips/h264.mp4","clips/prores.mov"],"web":[]})");

    // The scan prepared the copy and the mask inside the folder only.
    ASSERT_TRUE(waitUntil(
        [&] {
            const Json status = request("/api/media-cache").json();
            return status.get("masks").size() == 1 && status.get("videos").size() == 1;
        },
        60000));
    const Json status = request("/api/media-cache").json();
    EXPECT_EQ(status.get("masks").at(0).get("source").asString(""), (folder / "clips" / "wipe.mov").string());
    EXPECT_EQ(status.get("masks").at(0).get("channel").asString(""), "luma");
    for (const auto& entry : qn::recentLogEntries(500))
        EXPECT_EQ(entry.message.find("secret"), std::string::npos) << entry.message;
}

TEST_F(MediaCacheRoutes, LimitChangesAndAFailedSettingsWrite) {
    Answer a = request("/api/media-cache", "PATCH", R"({"maxDiskMB": 700})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json().get("maxDiskMB").asInt(0), 700);
    fs::create_directories(root / "settings.json.tmp" / "in-the-way");
    a = request("/api/media-cache", "PATCH", R"({"maxDiskMB": 5})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.json().get("error").asString(""), "cannot write the media cache settings: Is a directory");
    EXPECT_EQ(request("/api/media-cache").json().get("maxDiskMB").asInt(0), 700);
    // Nothing to write, nothing fails.
    EXPECT_EQ(request("/api/media-cache", "PATCH", R"({"maxDiskMB": null})").status, 200);
}

} // namespace
