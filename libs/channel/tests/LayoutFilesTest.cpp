#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include "LayoutTestSupport.h"
#include "qn/channel/LumoraFiles.h"
#include "qn/channel/MimeType.h"
#include "qn/channel/XamlPages.h"

namespace {

using namespace qn::channel;
using namespace layouttest;
using qn::web::test::runProgram;

const fs::path webSource = QN_SOURCE_DIR "/web";

// The part files that layout/parts.txt names, in its order.
std::vector<std::string> layoutParts() {
    std::ifstream order(webSource / "lumora/layout/parts.txt");
    std::vector<std::string> parts;
    for (std::string line; std::getline(order, line);)
        if (!line.empty() && line[0] != '#') parts.push_back(line);
    return parts;
}

// What a served runtime file holds: "/lumora/layout.js" is its parts joined.
std::string runtimeSource(const std::string& served) {
    if (served != "/lumora/layout.js") return readFile(webSource / served.substr(1));
    std::string joined;
    for (const auto& part : layoutParts()) joined += readFile(webSource / "lumora/layout" / part);
    return joined;
}

class LayoutFiles : public ::testing::Test {
protected:
    LayoutFiles() : registry(temp.path() / "default") {
        folder = temp.path() / "layouts";
        fs::create_directories(folder);
        registry.add(channelConfig("main", "lumora", folder));
        registry.add(channelConfig("web", "web", folder));
    }

    // Status code, then the body, from curl.
    std::pair<std::string, std::string> call(RouteServer& server, const std::vector<std::string>& extra,
                                             const std::string& path) {
        const fs::path bodyFile = temp.path() / "answer.body";
        std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "-o", bodyFile.string(), "-w", "%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(server.url() + path);
        const auto run = runProgram(args);
        std::string body = readFile(bodyFile);
        fs::remove(bodyFile);
        return {run.output, body};
    }

    std::optional<qn::web::HttpResponse> serve(const std::string& path, bool withScenes = true) {
        return serveLayoutFile(registry.host(withScenes), path);
    }

    static std::string header(const qn::web::HttpResponse& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return {};
    }

    TempFolder temp;
    Registry registry;
    fs::path folder;
};

TEST_F(LayoutFiles, PutCreatesFoldersAndReplaces) {
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    const std::string files = "/api/channels/main/lumora/files?path=";
    EXPECT_EQ(call(server, {"-X", "PUT", "--data-binary", "{\"a\":1}"}, files + "designer/scenes/a.json").first, "204");
    EXPECT_EQ(readFile(folder / "designer" / "scenes" / "a.json"), "{\"a\":1}");
    // Bytes as sent: no line-end translation; an empty body gives an empty file.
    writeFile(temp.path() / "crlf.bin", std::string("a\r\nb\0c", 6));
    EXPECT_EQ(call(server, {"-X", "PUT", "--data-binary", "@" + (temp.path() / "crlf.bin").string()}, files + "sub/./x.html")
                  .first,
              "204");
    EXPECT_EQ(readFile(folder / "sub" / "x.html"), std::string("a\r\nb\0c", 6));
    EXPECT_EQ(call(server, {"-X", "PUT", "--data-binary", ""}, files + "sub%5Cx.html").first, "204");
    EXPECT_EQ(readFile(folder / "sub" / "x.html"), "");
    for (const auto& name : fs::directory_iterator(folder / "sub")) EXPECT_EQ(name.path().filename(), "x.html");

    EXPECT_EQ(call(server, {"-X", "DELETE"}, files + "sub/x.html").first, "204");
    EXPECT_FALSE(fs::exists(folder / "sub" / "x.html"));
    EXPECT_EQ(call(server, {"-X", "DELETE"}, files + "sub").second, R"({"error":"no such file"})");
    EXPECT_TRUE(fs::is_directory(folder / "sub"));
}

TEST_F(LayoutFiles, FailedReplaceLeavesTheTargetAndNoTemporaryFile) {
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directories(folder / "taken.html" / "inner");
    writeFile(folder / "taken.html" / "inner" / "keep.txt", "keep");
    const auto [status, body] = call(server, {"-X", "PUT", "--data-binary", "new"}, "/api/channels/main/lumora/files?path=taken.html");
    EXPECT_EQ(status, "500");
    EXPECT_EQ(body, R"({"error":"the file could not be replaced"})");
    EXPECT_EQ(readFile(folder / "taken.html" / "inner" / "keep.txt"), "keep");
    for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path().filename(), "taken.html");

    // A parent that is a file: the temporary file cannot be made.
    writeFile(folder / "plain", "p");
    const auto [status2, body2] = call(server, {"-X", "PUT", "--data-binary", "x"}, "/api/channels/main/lumora/files?path=plain/x.html");
    EXPECT_EQ(status2, "500");
    EXPECT_EQ(body2, R"({"error":"the file could not be written"})");
}

TEST_F(LayoutFiles, TwoConcurrentPutsOfOneFileNeverMix) {
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    const auto run = runProgram({python(), checkScript(), "concurrent-put", std::to_string(server.port()), folder.string()},
                                100000);
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST_F(LayoutFiles, ServesLayoutFilesWithTypesAndCaching) {
    writeFile(folder / "Logo.PNG", "png");
    writeFile(folder / "Page.htm", "<p>htm</p>");
    writeFile(folder / "Fonts" / "Title.WOFF2", "font");
    auto answer = serve("/lumora/main/layouts/Logo.PNG");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->contentType, "image/png");
    EXPECT_EQ(answer->body, "png");
    EXPECT_EQ(answer->headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-cache"}}));

    answer = serve("/lumora/main/layouts/Page.htm");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->contentType, "text/html; charset=utf-8");

    // Layouts made on case-blind systems name their files loosely.
    answer = serve("/lumora/main/layouts/fonts/title.woff2");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "font");
    EXPECT_EQ(answer->contentType, "font/woff2");
    writeFile(folder / "logo.png", "other");
    EXPECT_EQ(serve("/lumora/main/layouts/logo.png")->body, "other");
    EXPECT_FALSE(serve("/lumora/main/layouts/LOGO.png"));

    for (const char* path : {"/lumora/main/layouts/missing.png", "/lumora/web/layouts/Logo.PNG",
                             "/lumora/nope/layouts/Logo.PNG", "/lumora/main/other/Logo.PNG", "/lumora/main",
                             "/lumora/main/layouts/", "/lumora/main/layouts/Fonts", "/lumora/main/layouts//etc/passwd",
                             "/lumora/main/layouts/C:/Windows/win.ini", "/other/main/layouts/Logo.PNG"})
        EXPECT_FALSE(serve(path)) << path;
}

TEST_F(LayoutFiles, XamlAndScenePages) {
    writeFile(folder / "sub" / "news.xaml", "<Canvas/>");
    writeFile(folder / "sub" / "styles.xaml", "<ResourceDictionary/>");
    writeFile(folder / "designer" / "scenes" / "my scene.json",
              R"({"format": "lumora-designer-scene", "output": "Results.html"})");
    writeFile(folder / "designer" / "project.json", "{}");
    writeFile(folder / "designer" / "components" / "c.json", "{}");

    auto answer = serve("/lumora/main/layouts/sub/news.html");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->contentType, "text/html; charset=utf-8");
    EXPECT_EQ(answer->headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-cache"}}));
    EXPECT_EQ(answer->body, xamlLayoutPage("news.xaml") + sourcesComment({}, {folder / "sub"}, ".xaml"));
    EXPECT_NE(answer->body.find(" -->\n"), std::string::npos);
    EXPECT_TRUE(serve("/lumora/main/layouts/sub/NEWS.htm"));
    EXPECT_FALSE(serve("/lumora/main/layouts/sub/news.png"));

    answer = serve("/lumora/main/layouts/results.HTML");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body,
              "<scene /lumora/main/layouts/designer/scenes/my%20scene.json>\n" +
                  sourcesComment({folder / "designer/scenes/my scene.json", folder / "designer/project.json"},
                                 {folder / "designer/components"}, ".json"));
    EXPECT_FALSE(serve("/lumora/main/layouts/results.html", false));
    EXPECT_FALSE(serve("/lumora/main/layouts/other.html"));
    // A published file is served as it is.
    writeFile(folder / "Results.html", "published");
    EXPECT_EQ(serve("/lumora/main/layouts/Results.html")->body, "published");
}

TEST_F(LayoutFiles, RuntimeFilesFromTheEmbeddedTable) {
    auto answer = serveLumoraFile("/lumora/layout.js");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->contentType, "text/javascript; charset=utf-8");
    EXPECT_EQ(answer->headers, (std::vector<std::pair<std::string, std::string>>{{"Cache-Control", "no-cache"}}));
    EXPECT_EQ(answer->body, runtimeSource("/lumora/layout.js"));
    EXPECT_FALSE(serveLumoraFile("/lumora/LAYOUT.JS"));
    EXPECT_FALSE(serveLumoraFile("/lumora/cache/masks/0123456789abcdef/sheet.png"));
    EXPECT_FALSE(serveLumoraFile("/layout.js"));

    // Every entry is a file of web/lumora, in the table's order.
    std::vector<std::string> paths;
    for (const RuntimeAsset* a = runtimeAssetTable(); a->path; ++a) {
        paths.push_back(a->path);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->data), a->size), runtimeSource(a->path))
            << a->path;
        EXPECT_EQ(a->data[a->size], 0);
    }
    EXPECT_GE(paths.size(), 3u);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
}

TEST_F(LayoutFiles, EveryLayoutScriptPartIsJoinedOnce) {
    // A part left out of the list would be missing from every layout without a build error.
    std::vector<std::string> onDisk;
    for (const auto& entry : fs::recursive_directory_iterator(webSource / "lumora/layout"))
        if (entry.path().extension() == ".js")
            onDisk.push_back(entry.path().lexically_relative(webSource / "lumora/layout").string());
    auto listed = layoutParts();
    ASSERT_FALSE(listed.empty());
    std::sort(onDisk.begin(), onDisk.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, onDisk);
}

TEST_F(LayoutFiles, RangeOfAOneGigabyteFileIsReadFromTheFile) {
    const fs::path big = folder / "media" / "big.mp4";
    fs::create_directories(big.parent_path());
    const std::int64_t size = 1LL << 30;
    {
        const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0); // sparse: no disk blocks
        ASSERT_EQ(::pwrite(fd, "MIDDLE", 6, size / 2), 6);
        ASSERT_EQ(::pwrite(fd, "END", 3, size - 3), 3);
        ::close(fd);
    }
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    const long before = peakResidentKiB();

    struct Case {
        std::string range;
        std::string contentRange;
        std::string body;
    };
    const std::string mid = std::to_string(size / 2);
    for (const Case& c : {Case{"bytes=" + mid + "-" + std::to_string(size / 2 + 5), "bytes " + mid + "-" +
                                   std::to_string(size / 2 + 5) + "/1073741824", "MIDDLE"},
                          Case{"bytes=-3", "bytes 1073741821-1073741823/1073741824", "END"},
                          Case{"bytes=1073741822-", "bytes 1073741822-1073741823/1073741824", "ND"}}) {
        const fs::path headFile = temp.path() / "head.txt";
        const auto [status, body] = call(server, {"-r", c.range.substr(6), "-D", headFile.string()},
                                         "/lumora/main/layouts/media/big.mp4");
        EXPECT_EQ(status, "206") << c.range;
        EXPECT_EQ(body, c.body) << c.range;
        const std::string head = readFile(headFile);
        EXPECT_NE(head.find("Content-Range: " + c.contentRange + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Accept-Ranges: bytes\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Content-Type: video/mp4\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
    }
    // An open range is answered in pieces; 20 of them still keep memory flat.
    for (int i = 0; i < 20; ++i) {
        const auto [status, body] = call(server, {"-r", std::to_string(i * 50'000'000) + "-"}, "/lumora/main/layouts/media/big.mp4");
        EXPECT_EQ(status, "206");
        EXPECT_EQ(body.size(), 16u << 20);
    }
    EXPECT_EQ(call(server, {"-r", "1073741824-"}, "/lumora/main/layouts/media/big.mp4").first, "416");
    const long after = peakResidentKiB();
    EXPECT_LT(after - before, 200 * 1024) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

TEST_F(LayoutFiles, SmallFileRangesMatchTheServersOwn) {
    writeFile(folder / "a.txt", "0123456789");
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    struct Case {
        const char* range;
        const char* status;
        const char* body;
    };
    for (const Case& c : {Case{"2-4", "206", "234"}, Case{"-3", "206", "789"}, Case{"8-", "206", "89"},
                          Case{"5-100", "206", "56789"}, Case{"10-", "416", R"({"error":"range not satisfiable"})"},
                          Case{"0-1,4-5", "200", "0123456789"}, Case{"x-y", "200", "0123456789"}}) {
        const auto [status, body] = call(server, {"-H", std::string("Range: bytes=") + c.range}, "/lumora/main/layouts/a.txt");
        EXPECT_EQ(status, c.status) << c.range;
        EXPECT_EQ(body, c.body) << c.range;
    }
}

} // namespace
