#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

std::string embedded(const std::string& path) {
    for (const EmbeddedFile* e = webAssetTable(); e->path; ++e)
        if (path == e->path) return std::string(reinterpret_cast<const char*>(e->data), e->size);
    return {};
}

TEST(EmbeddedTable, SortedZeroTerminatedAndEndedByANullRecord) {
    const EmbeddedFile* e = webAssetTable();
    std::vector<std::string> paths;
    for (; e->path; ++e) {
        paths.emplace_back(e->path);
        EXPECT_EQ(e->path[0], '/');
        EXPECT_EQ(e->data[e->size], 0) << e->path;
    }
    EXPECT_EQ(e->data, nullptr);
    EXPECT_EQ(e->size, 0u);
    EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
    // The control UI files sit at the top level; the web folder's tests do not
    // ship, and the layout runtime has a table of its own.
    for (const char* want : {"/index.html", "/app.js", "/app.css"})
        EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want;
    for (const auto& p : paths) {
        EXPECT_FALSE(p.starts_with("/lumora/")) << p;
        EXPECT_EQ(p.find("/tests/"), std::string::npos) << p;
        EXPECT_EQ(p.find("CMakeLists"), std::string::npos) << p;
    }
    // The bytes are the file's.
    EXPECT_EQ(embedded("/app.js"), readText(fs::path(QN_SOURCE_DIR) / "web/ui/app.js"));
}

TEST(FileServing, EmbeddedFilesWithTypesRangesAndCase) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const auto root = f.call("GET", "/");
    EXPECT_EQ(root.status, 200);
    EXPECT_EQ(root.body, embedded("/index.html"));
    EXPECT_NE(root.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(root.headers.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_EQ(f.call("GET", "/app.js?v=2").body, embedded("/app.js"));
    EXPECT_NE(f.call("GET", "/app.js").headers.find("text/javascript; charset=utf-8"), std::string::npos);
    EXPECT_EQ(f.call("GET", "/App.js").status, 404);
    // A folder of the page files answers with its index page; the runtime's has none.
    const auto designer = f.call("GET", "/designer/?channel=main");
    EXPECT_EQ(designer.status, 200);
    EXPECT_EQ(designer.body, embedded("/designer/index.html"));
    EXPECT_NE(designer.headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_EQ(f.call("GET", "/rundown/").body, embedded("/rundown/index.html"));
    EXPECT_EQ(f.call("GET", "/designer/js/").status, 404);
    EXPECT_EQ(f.call("GET", "/lumora/").status, 404);
    EXPECT_EQ(f.call("POST", "/app.js").status, 404);
    const auto range = f.call("GET", "/app.js", nullptr, {"-H", "Range: bytes=0-9"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, embedded("/app.js").substr(0, 10));
}

// A web root with a secret beside it, a link that leaves it and one that stays.
struct WebRoot {
    WebRoot() {
        writeText(top.path() / "secret.txt", "SECRET-MARKER-8c1f");
        writeText(top.path() / "root" / "index.html", "<p>root</p>");
        writeText(top.path() / "root" / "app.js", "// from the web root");
        writeText(top.path() / "root" / "sub" / "page.html", "<p>sub</p>");
        fs::create_directory_symlink(top.path(), top.path() / "root" / "out");
        fs::create_symlink(top.path() / "secret.txt", top.path() / "root" / "outfile");
        fs::create_symlink(top.path() / "root" / "sub" / "page.html", top.path() / "root" / "inside.html");
    }
    fs::path root() const { return top.path() / "root"; }
    TempFolder top;
};

std::unique_ptr<AppFixture> webRootApp(const fs::path& root) {
    auto f = std::make_unique<AppFixture>();
    // The fixture's options are fixed at construction: make a new app with the root.
    CommandLineOptions options;
    options.configPath = f->folder.path() / "config.json";
    options.bindAddress = "127.0.0.1";
    options.port = freePort();
    options.webRoot = root;
    f->app = std::make_unique<Application>(options, makeFileSecretStore(f->folder.path() / "key"));
    return f;
}

TEST(FileServing, WebRootServesTheFolderOnly) {
    WebRoot web;
    auto f = webRootApp(web.root());
    ASSERT_TRUE(f->start());
    EXPECT_EQ(f->call("GET", "/app.js").body, "// from the web root");
    EXPECT_EQ(f->call("GET", "/").body, "<p>root</p>");
    EXPECT_EQ(f->call("GET", "/sub/page.html").body, "<p>sub</p>");
    EXPECT_EQ(f->call("GET", "/inside.html").body, "<p>sub</p>"); // a link that stays inside
    EXPECT_EQ(f->call("GET", "/app.css").status, 404);             // embedded, but not in the folder
    EXPECT_EQ(f->call("GET", "/sub").status, 404);                 // a folder
    EXPECT_EQ(f->call("GET", "/sub/").status, 404);                // a folder without an index page
    // Edits show at once.
    writeText(web.root() / "app.js", "// edited");
    EXPECT_EQ(f->call("GET", "/app.js").body, "// edited");
}

// Every probe under the served root (empty: the top of the server).
void probeAll(std::uint16_t port, const fs::path& secretFolder, const std::string& root = "") {
    const auto run = runProgram({"/usr/bin/python3", QN_SOURCE_DIR "/app/tests/traversal_probe.py",
                                 std::to_string(port), "SECRET-MARKER-8c1f", secretFolder.string(), root},
                                60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    int probes = 0;
    std::map<int, int> statuses;
    std::size_t pos = 0;
    while (pos < run.output.size()) {
        const auto nl = run.output.find('\n', pos);
        const auto line = run.output.substr(pos, nl - pos);
        pos = nl == std::string::npos ? run.output.size() : nl + 1;
        if (line.empty()) continue;
        const Json result = Json::parse(line).value_or(Json());
        ++probes;
        const int status = static_cast<int>(result.getInt("status", 0));
        ++statuses[status];
        EXPECT_TRUE(status == 404 || status == 400) << line;
        EXPECT_FALSE(result.getBool("leak", true)) << line;
    }
    EXPECT_GE(probes, 30);
    for (const auto& [status, n] : statuses) std::printf("probes answered %d: %d\n", status, n);
}

TEST(FileServing, EscapeAttemptsAreRefusedInWebRootMode) {
    WebRoot web;
    auto f = webRootApp(web.root());
    ASSERT_TRUE(f->start());
    probeAll(f->app->controlPort(), web.top.path());
}

TEST(FileServing, EscapeAttemptsAreRefusedInEmbeddedMode) {
    WebRoot web; // the secret is still on disk, a neighbour of nothing served
    AppFixture f;
    ASSERT_TRUE(f.start());
    probeAll(f.app->controlPort(), web.top.path());
}

// The channel's layout folder and the runtime's files are file roots of the
// fallback too: the real channel engine serves them (not started here).
TEST(FileServing, EscapeAttemptsAreRefusedInTheLayoutAndRuntimeRoots) {
    WebRoot web;
    TempFolder folder;
    Json config = Json::object();
    config["channel"]["autoStart"] = false;
    config["channel"]["lumora"]["folder"] = web.root().string();
    writeText(folder.path() / "config.json", config.dump(2));
    CommandLineOptions options;
    options.configPath = folder.path() / "config.json";
    options.bindAddress = "127.0.0.1";
    options.port = freePort();
    Application app(options, makeFileSecretStore(folder.path() / "key"));
    app.loadSettings();
    ASSERT_TRUE(app.start()) << app.startError();
    const std::string base = "http://127.0.0.1:" + std::to_string(app.controlPort());
    // The root serves its own files, so a refusal below is not for want of one.
    const auto own = curl("GET", base + "/lumora/main/layouts/app.js");
    EXPECT_EQ(own.status, 200);
    EXPECT_EQ(own.body, "// from the web root");
    probeAll(app.controlPort(), web.top.path(), "/lumora/main/layouts");
    probeAll(app.controlPort(), web.top.path(), "/lumora");
    app.stop();
}

TEST(FileServing, RefusalsOfTheFallbackItself) {
    WebRoot web;
    auto f = webRootApp(web.root());
    ASSERT_TRUE(f->start());
    const auto ask = [&](std::string path) {
        qn::web::HttpRequest r;
        r.method = "GET";
        r.path = std::move(path);
        return f->app->serveStaticFile(r).has_value();
    };
    EXPECT_TRUE(ask("/app.js"));
    EXPECT_FALSE(ask(std::string("/app.js\0", 8)));
    EXPECT_FALSE(ask("/sub/../app.js")); // ".." anywhere, even when it would stay inside
    EXPECT_FALSE(ask((web.top.path() / "secret.txt").string()));
    EXPECT_FALSE(ask("/" + (web.top.path() / "secret.txt").string()));
    EXPECT_FALSE(ask("/out/secret.txt"));
    EXPECT_FALSE(ask("/outfile"));
    EXPECT_FALSE(ask("relative.txt"));
    EXPECT_FALSE(ask(""));
}

TEST(FileServing, LayoutRuntimeRoutesAndFilesJoinTheControlServer) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    // The runtime's own files come from its table.
    const auto runtime = f.call("GET", "/lumora/runtime.html");
    EXPECT_EQ(runtime.status, 200);
    EXPECT_EQ(runtime.body, readText(fs::path(QN_SOURCE_DIR) / "web/lumora/runtime.html"));
    EXPECT_EQ(f.call("GET", "/lumora/runtime-core.js").status, 200);
    // The layout routes are registered: an unknown channel is theirs to refuse.
    const auto unknown = f.call("GET", "/api/channels/nope/lumora/layouts");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_NE(unknown.body.find("channel not found"), std::string::npos) << unknown.body;
}

} // namespace
} // namespace lumoranative::test
