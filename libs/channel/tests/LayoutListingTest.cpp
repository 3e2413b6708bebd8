#include <gtest/gtest.h>

#include "LayoutTestSupport.h"
#include "qn/channel/LayoutListing.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/LumoraFiles.h"
#include "qn/channel/XamlPages.h"

#include <cstring>
#include "qn/web/Json.h"

namespace {

using namespace qn::channel;
using namespace layouttest;
using qn::web::Json;

void setWriteTime(const fs::path& file, std::int64_t seconds, long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class LayoutListing : public ::testing::Test {
protected:
    LayoutListing() : registry(temp.path() / "default") {
        folder = temp.path() / "layouts";
        fs::create_directories(folder);
        main = registry.add(channelConfig("main", "lumora", folder));
    }

    // The listing through a real server, fetched with curl.
    Json fetch(const std::string& query, const std::string& id = "main") {
        RouteServer server(registry.host());
        EXPECT_TRUE(server.listening());
        const auto run = qn::web::test::runProgram(
            {"curl", "-s", "--noproxy", "*", server.url() + "/api/channels/" + id + "/lumora/layouts" + query});
        EXPECT_EQ(run.exitCode, 0);
        auto json = Json::parse(run.output);
        EXPECT_TRUE(json) << run.output;
        return json ? *json : Json();
    }

    static std::vector<std::string> paths(const Json& list) {
        std::vector<std::string> out;
        for (const Json& item : list.items()) out.push_back(item.getString("path", ""));
        return out;
    }

    TempFolder temp;
    Registry registry;
    fs::path folder;
    std::shared_ptr<TestChannel> main;
};

TEST_F(LayoutListing, OrderAndStamps) {
    // Written in an order that is not the path order.
    for (const char* name : {"z.html", "b/c.png", "a.html", "b.html", "Sub/Lower.HTML", "a/b.htm", "B.css"})
        writeFile(folder / name, std::string(std::strlen(name), 'x'));
    setWriteTime(folder / "a.html", 1577836800, 500000000);
    setWriteTime(folder / "b/c.png", 0, 0);

    const Json answer = fetch("?files=1");
    const std::vector<std::string> all = {"B.css", "Sub/Lower.HTML", "a/b.htm", "a.html", "b/c.png", "b.html", "z.html"};
    EXPECT_EQ(paths(answer.get("files")), all);
    EXPECT_EQ(paths(answer.get("layouts")),
              (std::vector<std::string>{"Sub/Lower.HTML", "a/b.htm", "a.html", "b.html", "z.html"}));
    for (const Json& file : answer.get("files").items()) {
        const std::string path = file.getString("path", "");
        const auto stamp = fileStamp(folder / path);
        ASSERT_TRUE(stamp);
        EXPECT_EQ(file.getInt("modified", -1), stamp->writeTime ^ stamp->size) << path;
    }
    const Json& a = answer.get("files").items()[3];
    EXPECT_EQ(a.getInt("modified", 0), 132223104005000000LL ^ 6);
    EXPECT_EQ(answer.get("files").items()[4].getInt("modified", 0), (11644473600LL * 10000000LL) ^ 7);
    EXPECT_EQ(answer.get("layouts").items()[0].dump(-1), R"({"path":"Sub/Lower.HTML","filename":"Sub/Lower.HTML"})");
}

TEST_F(LayoutListing, AnswerMembersAndSettings) {
    qn::channel::ChannelConfig config = channelConfig("tuned", "lumora", folder);
    config.lumora.autoReload = false;
    config.lumora.transitionMode = "single";
    config.lumora.transition.type = "fade";
    config.lumora.maskMemoryMB = 100;
    config.lumora.maskClipMB = 50;
    config.lumora.preload = false;
    config.lumora.frameAlarm = 7;
    registry.add(config);

    const Json answer = fetch("", "tuned");
    std::vector<std::string> keys;
    for (const auto& member : answer.members()) keys.push_back(member.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"folder", "exists", "autoReload", "transitionMode", "transition",
                                              "maskMemoryMB", "maskClipMB", "preload", "frameAlarm", "ready",
                                              "layouts"}));
    EXPECT_EQ(answer.getString("folder", ""), folder.string());
    EXPECT_TRUE(answer.getBool("exists", false));
    EXPECT_FALSE(answer.getBool("autoReload", true));
    EXPECT_EQ(answer.getString("transitionMode", ""), "single");
    EXPECT_EQ(answer.get("transition").dump(-1), channelConfigToJson(config).get("lumora").get("transition").dump(-1));
    EXPECT_EQ(answer.get("transition").getString("type", ""), "fade");
    EXPECT_EQ(answer.getInt("maskMemoryMB", 0), 100);
    EXPECT_EQ(answer.getInt("maskClipMB", 0), 50);
    EXPECT_FALSE(answer.getBool("preload", true));
    EXPECT_EQ(answer.getInt("frameAlarm", 0), 7);
    EXPECT_EQ(answer.get("ready").dump(-1), R"({"ndi":[],"streams":[],"files":[],"web":[]})");
    // Only the exact value 1 adds the file list.
    EXPECT_FALSE(fetch("?files=true").has("files"));
    EXPECT_TRUE(fetch("?files=1").has("files"));
}

TEST_F(LayoutListing, XamlLayoutsAndTheirHtmlFiles) {
    writeFile(folder / "a.html", "<p>");
    writeFile(folder / "a.xaml", "<Canvas/>");
    writeFile(folder / "b.xaml", "<Canvas/>");
    writeFile(folder / "c.xaml", "<?xml version=\"1.0\"?><x:ResourceDictionary/>");
    writeFile(folder / "d.htm", "<p>");
    writeFile(folder / "d.xaml", "<Canvas/>");
    const auto entries = listLayoutFolder(folder, true);
    std::vector<std::string> layouts;
    for (const auto& e : entries)
        if (e.isLayout) layouts.push_back(e.path);
    EXPECT_EQ(layouts, (std::vector<std::string>{"a.html", "b.xaml", "d.htm"}));
    EXPECT_EQ(entries.size(), 6u);
}

TEST_F(LayoutListing, UnpublishedScenesOnlyInLayouts) {
    writeFile(folder / "designer" / "scenes" / "news.json",
              R"({"format": "lumora-designer-scene", "output": "news.html"})");
    writeFile(folder / "designer" / "scenes" / "x.json", R"({"format": "lumora-designer-scene", "name": "Xa"})");
    writeFile(folder / "Xa.xaml", "<Canvas/>");

    Json answer = fetch("?files=1");
    EXPECT_EQ(answer.get("layouts").dump(-1),
              R"([{"path":"Xa.xaml","filename":"Xa.xaml"},)"
              R"({"path":"news.html","filename":"news.html","scene":"designer/scenes/news.json"}])");
    EXPECT_EQ(paths(answer.get("files")),
              (std::vector<std::string>{"Xa.xaml", "designer/scenes/news.json", "designer/scenes/x.json"}));

    writeFile(folder / "news.html", "<p>");
    answer = fetch("?files=1");
    EXPECT_EQ(paths(answer.get("layouts")), (std::vector<std::string>{"Xa.xaml", "news.html"}));
    EXPECT_FALSE(answer.get("layouts").items()[1].has("scene"));

    // Without a scene page the application shows no scenes.
    fs::remove(folder / "news.html");
    EXPECT_EQ(listLayoutFolder(folder, false).size(), 3u);
}

TEST_F(LayoutListing, SourcesAndPublishedFilesCountInAnyLetterCase) {
    // The file serving finds these in another letter case, so they stand for
    // the XAML file and the scene just as same-case names do.
    writeFile(folder / "a.HTML", "<p>");
    writeFile(folder / "a.xaml", "<Canvas/>");
    writeFile(folder / "Sub" / "B.Htm", "<p>");
    writeFile(folder / "Sub" / "b.XAML", "<Canvas/>");
    // Folders are found as written first: sub/c.html is the XAML page.
    writeFile(folder / "Sub" / "c.html", "<p>");
    writeFile(folder / "sub" / "c.xaml", "<Canvas/>");
    writeFile(folder / "designer" / "scenes" / "news.json",
              R"({"format": "lumora-designer-scene", "output": "News.html"})");
    writeFile(folder / "designer" / "scenes" / "x.json", R"({"format": "lumora-designer-scene", "name": "Xa"})");
    writeFile(folder / "news.html", "<p>");
    writeFile(folder / "XA.Xaml", "<Canvas/>");
    std::vector<std::string> layouts;
    for (const auto& e : listLayoutFolder(folder, true)) {
        EXPECT_TRUE(e.scene.empty()) << e.path;
        if (e.isLayout) layouts.push_back(e.path);
    }
    EXPECT_EQ(layouts, (std::vector<std::string>{"Sub/B.Htm", "Sub/c.html", "XA.Xaml", "a.HTML", "news.html", "sub/c.xaml"}));
    // What the runtime then loads under those names.
    const auto served = [&](const std::string& name) {
        const auto answer = serveLayoutFile(registry.host(), "/lumora/main/layouts/" + name);
        return answer ? answer->body : std::string("(none)");
    };
    EXPECT_EQ(served("a.html"), "<p>");
    EXPECT_EQ(served("News.html"), "<p>");
    EXPECT_EQ(served("sub/c.html").find(xamlLayoutPage("c.xaml")), 0u);
}

TEST_F(LayoutListing, MissingFolderAndDefaultFolder) {
    registry.add(channelConfig("gone", "lumora", temp.path() / "missing"));
    Json answer = fetch("?files=1", "gone");
    EXPECT_FALSE(answer.getBool("exists", true));
    EXPECT_EQ(answer.get("layouts").size(), 0u);
    EXPECT_EQ(answer.get("files").size(), 0u);
    EXPECT_FALSE(fs::exists(temp.path() / "missing"));

    registry.add(channelConfig("fresh", "lumora", ""));
    answer = fetch("", "fresh");
    EXPECT_TRUE(answer.getBool("exists", false));
    EXPECT_TRUE(fs::is_directory(temp.path() / "default"));
}

TEST_F(LayoutListing, LinksOutOfTheFolderAreNotListed) {
    writeFile(temp.path() / "outside" / "secret.html", "s");
    writeFile(folder / "in.html", "i");
    fs::create_directory_symlink(temp.path() / "outside", folder / "escape");
    fs::create_symlink(temp.path() / "outside" / "secret.html", folder / "link.html");
    fs::create_symlink(folder / "in.html", folder / "alias.html");
    std::vector<std::string> listed;
    for (const auto& e : listLayoutFolder(folder, true)) listed.push_back(e.path);
    EXPECT_EQ(listed, (std::vector<std::string>{"alias.html", "in.html"}));
}

TEST_F(LayoutListing, Errors) {
    registry.add(channelConfig("web", "web", folder));
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    for (const auto& [id, expected] : std::vector<std::pair<std::string, std::string>>{
             {"nope", R"({"error":"channel not found"})"}, {"web", R"({"error":"this is not a Lumora channel"})"}}) {
        const auto run = qn::web::test::runProgram({"curl", "-s", "--noproxy", "*", "-o", "-", "-w", " %{http_code}",
                                                    server.url() + "/api/channels/" + id + "/lumora/layouts?files=1"});
        EXPECT_EQ(run.output, expected + (id == "nope" ? " 404" : " 409"));
    }
}

} // namespace
