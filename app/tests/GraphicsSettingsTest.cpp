// GET and PATCH "/api/graphics" and the files under "/graphics/" on a
// running application.

#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

Json graphicsConfig(const std::string& folder) {
    Json config = Json::object();
    config["graphics"]["folder"] = folder;
    return config;
}

TEST(GraphicsSettings, TheDefaultFolderIsMadeBesideTheSettingsFile) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path expected = f.folder.path() / "Graphics";
    EXPECT_TRUE(fs::is_directory(expected));
    const auto got = f.call("GET", "/api/graphics");
    ASSERT_EQ(got.status, 200) << got.body;
    const Json answer = got.json();
    EXPECT_EQ(answer.getString("folder", "?"), "");
    EXPECT_EQ(answer.get("amcp").getBool("enabled", true), false);
    EXPECT_EQ(answer.get("amcp").getString("bindAddress", ""), "0.0.0.0");
    EXPECT_EQ(answer.get("amcp").getInt("port", 0), 5250);
    const Json& status = answer.get("status");
    EXPECT_EQ(status.getString("folder", ""), expected.string());
    EXPECT_EQ(status.get("amcp").get("listening"), Json(false));
    EXPECT_EQ(status.get("amcp").get("error"), Json(""));
    EXPECT_EQ(status.get("amcp").get("clients"), Json(0));
    EXPECT_EQ(f.app->statusJson().get("graphics"), status);
}

TEST(GraphicsSettings, PatchChangesTheFolderInUseAndSavesIt) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path configured = f.folder.path() / "show" / "gfx";
    writeText(configured.parent_path() / "keep.txt", "");
    const std::string body = Json{{"folder", configured.string()}}.dump(-1);
    const auto got = f.call("PATCH", "/api/graphics", &body);
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.json().getString("folder", ""), configured.string());
    EXPECT_EQ(got.json().get("status").getString("folder", ""), configured.string());
    EXPECT_FALSE(fs::exists(configured)); // a configured folder is never made
    EXPECT_EQ(f.app->graphicsLibrary().folder(), configured);
    const Json saved = Json::parse(readText(f.folder.path() / "config.json")).value_or(Json());
    EXPECT_EQ(saved.get("graphics").getString("folder", ""), configured.string());

    // Missing members keep their values; an empty folder is the default again.
    const std::string port = R"({"amcp": {"port": 6250}})";
    EXPECT_EQ(f.call("PATCH", "/api/graphics", &port).json().getString("folder", ""), configured.string());
    fs::remove_all(f.folder.path() / "Graphics");
    const std::string reset = R"({"folder": ""})";
    const auto back = f.call("PATCH", "/api/graphics", &reset);
    EXPECT_EQ(back.json().get("status").getString("folder", ""), (f.folder.path() / "Graphics").string());
    EXPECT_EQ(back.json().get("amcp").getInt("port", 0), 6250);
    EXPECT_TRUE(fs::is_directory(f.folder.path() / "Graphics"));
}

TEST(GraphicsSettings, BadPatchesAndForeignPagesChangeNothing) {
    AppFixture f(graphicsConfig("/srv/gfx"));
    ASSERT_TRUE(f.start());
    struct Case {
        std::string body;
        std::vector<std::string> headers;
        int status;
        std::string error; // a part of it
    };
    const std::vector<Case> cases = {
        {"{nope", {}, 400, "at offset"},
        {R"({"amcp": {"port": 0}})", {}, 400, "AMCP port must be 1..65535"},
        {R"({"amcp": {"port": 70000}})", {}, 400, "AMCP port must be 1..65535"},
        {"[]", {}, 400, "graphics must be an object"},
        {R"({"folder": "/elsewhere"})", {"-H", "Origin: http://evil.example"}, 403, ""},
    };
    for (const auto& c : cases) {
        const auto got = f.call("PATCH", "/api/graphics", &c.body, c.headers);
        EXPECT_EQ(got.status, c.status) << c.body;
        EXPECT_NE(got.json().getString("error", "").find(c.error), std::string::npos) << got.body;
        EXPECT_EQ(f.app->graphicsSettings().folder, "/srv/gfx") << c.body;
        EXPECT_EQ(f.app->graphicsSettings().amcpPort, 5250) << c.body;
    }
    // The program's own pages (same origin) and callers without Origin may.
    const std::string own = R"({"folder": "/srv/own"})";
    EXPECT_EQ(f.call("PATCH", "/api/graphics", &own, {"-H", "Origin: " + f.url("")}).status, 200);
    EXPECT_EQ(f.app->graphicsSettings().folder, "/srv/own");
}

TEST(GraphicsFiles, TheFolderIsServedAndNothingOutsideIt) {
    TempFolder top("qn-graphics-serve");
    const fs::path root = top.path() / "graphics";
    writeText(top.path() / "secret.txt", "SECRET-MARKER-8c1f");
    writeText(root / "lower thirds" / "graphic.mjs", "export default class {}");
    writeText(root / "sub" / "page.html", "<p>sub</p>");
    fs::create_directory_symlink(top.path(), root / "out");
    fs::create_symlink(top.path() / "secret.txt", root / "outfile");
    AppFixture f(graphicsConfig(root.string()));
    ASSERT_TRUE(f.start());

    const auto module = f.call("GET", "/graphics/lower%20thirds/graphic.mjs");
    EXPECT_EQ(module.status, 200);
    EXPECT_NE(module.body.find("export default class {}"), std::string::npos);
    EXPECT_NE(module.headers.find("Content-Type: text/javascript"), std::string::npos) << module.headers;
    EXPECT_NE(module.headers.find("Cache-Control: no-cache"), std::string::npos);
    // Modules load into frames of their own origin.
    EXPECT_NE(module.headers.find("Access-Control-Allow-Origin: *"), std::string::npos);
    for (const std::string path : {"/graphics/sub", "/graphics/sub/", "/graphics/", "/graphics/out/secret.txt",
                                   "/graphics/outfile", "/graphics/missing.mjs"})
        EXPECT_EQ(f.call("GET", path).status, 404) << path;

    const auto run = runProgram({"/usr/bin/python3", QN_SOURCE_DIR "/app/tests/traversal_probe.py",
                                 std::to_string(f.app->controlPort()), "SECRET-MARKER-8c1f", top.path().string(),
                                 "/graphics"},
                                60000);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::size_t pos = 0;
    int probes = 0;
    while (pos < run.output.size()) {
        const auto nl = run.output.find('\n', pos);
        const auto line = run.output.substr(pos, nl - pos);
        pos = nl == std::string::npos ? run.output.size() : nl + 1;
        if (line.empty()) continue;
        ++probes;
        const Json result = Json::parse(line).value_or(Json());
        const auto status = result.getInt("status", 0);
        EXPECT_TRUE(status == 404 || status == 400) << line;
        EXPECT_FALSE(result.getBool("leak", true)) << line;
    }
    EXPECT_GT(probes, 0);
}

} // namespace
} // namespace lumoranative::test

namespace lumoranative::test {
namespace {

// One AMCP line over loopback; empty when nothing came back.
std::string amcpPing(int fd) {
    const std::string ping = "PING\r\n";
    if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

int amcpConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string amcpSettings(bool enabled, std::uint16_t port) {
    return Json{{"amcp", Json{{"enabled", enabled}, {"bindAddress", "127.0.0.1"}, {"port", port}}}}.dump(-1);
}

TEST(GraphicsSettings, AmcpStartsKeepsItsConnectionsForTheSameSettingsAndRestartsForOthers) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const std::uint16_t port = freePort();
    const std::string on = amcpSettings(true, port);
    const auto started = f.call("PATCH", "/api/graphics", &on);
    ASSERT_EQ(started.status, 200);
    EXPECT_EQ(started.json().get("status").get("amcp"), Json::parse(R"({"listening":true,"error":"","clients":0})").value());

    const int client = amcpConnect(port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(amcpPing(client), "PONG\r\n");
    EXPECT_EQ(f.call("GET", "/api/graphics").json().get("status").get("amcp").getInt("clients", 0), 1);

    EXPECT_EQ(f.call("PATCH", "/api/graphics", &on).status, 200);
    EXPECT_EQ(amcpPing(client), "PONG\r\n"); // the same settings keep the connection

    const std::uint16_t otherPort = freePort();
    const std::string moved = amcpSettings(true, otherPort);
    EXPECT_TRUE(f.call("PATCH", "/api/graphics", &moved).json().get("status").get("amcp").getBool("listening", false));
    EXPECT_EQ(amcpPing(client), ""); // closed by the restart
    ::close(client);
    const int second = amcpConnect(otherPort);
    EXPECT_EQ(amcpPing(second), "PONG\r\n");
    ::close(second);

    const std::string off = amcpSettings(false, otherPort);
    const Json stopped = f.call("PATCH", "/api/graphics", &off).json().get("status").get("amcp");
    EXPECT_EQ(stopped, Json::parse(R"({"listening":false,"error":"","clients":0})").value());
    EXPECT_EQ(amcpConnect(otherPort), -1);
}

TEST(GraphicsSettings, AmcpPortClashesBecomeItsError) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const std::string own = amcpSettings(true, f.app->controlPort());
    const auto clash = f.call("PATCH", "/api/graphics", &own);
    ASSERT_EQ(clash.status, 200);
    EXPECT_EQ(clash.json().get("status").get("amcp"),
              Json({{"listening", false},
                    {"error", fmt::format("AMCP port {} is the port of this application's control server",
                                          f.app->controlPort())},
                    {"clients", 0}}));

    // A port free to the probe may still have connections in TIME_WAIT,
    // which a plain bind refuses: take the first one that can be held.
    std::uint16_t port = 0;
    std::unique_ptr<BusyPort> busy;
    for (int attempt = 0; attempt < 20 && !(busy && busy->ok()); ++attempt) {
        port = freePort();
        busy = std::make_unique<BusyPort>(port);
    }
    ASSERT_TRUE(busy && busy->ok());
    const std::string taken = amcpSettings(true, port);
    EXPECT_EQ(f.call("PATCH", "/api/graphics", &taken).json().get("status").get("amcp").getString("error", ""),
              fmt::format("AMCP: cannot listen on port {} (in use, e.g. by CasparCG?)", port));
}

} // namespace
} // namespace lumoranative::test
