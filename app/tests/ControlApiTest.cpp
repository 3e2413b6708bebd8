#include "AppTestSupport.h"

#include "lumoranative/CallerChecks.h"

#include "CaptureXvfb.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace lumoranative::test {
namespace {

std::string errorOf(const CurlAnswer& a) { return a.json().getString("error", ""); }

std::string shellOutput(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

TEST(ControlApi, RoutesAnswerAndRefuseAsATable) {
    AppFixture f;
    std::atomic<bool> monitorsAccepted{false}; // set on a server thread
    f.app->monitorsHandler = [&](const Json& body) {
        if (!body.has("views")) return MonitorsAnswer::unavailable;
        if (body.has("early")) return MonitorsAnswer::notAttached;
        monitorsAccepted = true;
        return MonitorsAnswer::accepted;
    };
    ASSERT_TRUE(f.start()) << f.app->startError();
    for (int i = 0; i < 15; ++i) qn::logInfo("filler line {}", i);

    const std::string noDisplay = "no display here: the folder dialog cannot open on this computer; type the path";
    const std::string controlPortBody =
        R"({"lumora":{"port":)" + std::to_string(f.app->controlPort()) + "}}";
    struct Case {
        std::string method, path, body;
        int status;
        std::string error; // expected "error" text, when an error
    };
    const std::vector<Case> cases = {
        {"GET", "/api/status", "", 200, ""},
        {"POST", "/api/ui/monitors", "{bad", 400, "*"},
        {"POST", "/api/ui/monitors", R"({"checkerboard":true})", 404, "no native monitors in this window"},
        {"POST", "/api/ui/monitors", R"({"views":{},"early":true})", 409, "the native views are not attached yet"},
        {"POST", "/api/ui/monitors", R"({"views":{}})", 204, ""},
        {"POST", "/api/ui/pick-folder", "{bad", 400, "*"},
        // No display in this test: no dialog could open, and the page is told so.
        {"POST", "/api/ui/pick-folder", "{}", 503, noDisplay},
        {"POST", "/api/ui/pick-folder", R"({"folder":"/tmp","title":"The layout folder"})", 503, noDisplay},
        {"GET", "/api/formats", "", 200, ""},
        {"GET", "/api/log?limit=12abc", "", 200, ""},
        {"GET", "/api/log?limit=abc", "", 500, "*"},
        {"GET", "/api/log?limit=99999999999", "", 500, "*"},
        {"GET", "/api/channels", "", 200, ""},
        {"GET", "/api/channels/main", "", 200, ""},
        {"GET", "/api/channels/Main", "", 404, "channel not found"},
        {"PATCH", "/api/channels/other", "{}", 404, "channel not found"},
        {"PATCH", "/api/channels/main", "{bad", 400, "*"},
        {"PATCH", "/api/channels/main", R"({"source":"web"})", 400,
         "the source of Lumora Native is always its Lumora layouts"},
        {"PATCH", "/api/channels/main", "[1]", 400, "*"},
        {"PATCH", "/api/channels/main", controlPortBody, 409,
         "Lumora port " + std::to_string(f.app->controlPort()) + " is the port of this application's control server"},
        {"PUT", "/api/channels/main", R"({"id":"x","name":"A"})", 200, ""},
        {"POST", "/api/channels/main/start", "", 200, ""},
        {"POST", "/api/channels/main/stop", "", 200, ""},
        {"POST", "/api/channels/main/restart", "", 200, ""},
        {"POST", "/api/channels/main/outputs/rec1/record", "", 200, ""},
        {"POST", "/api/channels/main/outputs/rec2/record", R"({"on":false})", 409, "no running record output 'rec2'"},
        {"POST", "/api/channels/main/outputs/rec1/record", "{bad", 400, "*"},
        {"POST", "/api/channels/main/reload", "", 204, ""},
        {"POST", "/api/channels/main/reload", "not json", 204, ""},
        {"GET", "/api/channels/main/preview.jpg", "", 200, ""},
        {"GET", "/api/channels/nope/preview.jpg", "", 404, "channel not found"},
        {"GET", "/api/devices-unknown", "", 404, "not found"},
        {"DELETE", "/api/status", "", 405, "method not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        const auto a = c.body.empty() ? f.call(c.method, c.path) : f.call(c.method, c.path, &c.body);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (!c.error.empty() && c.error != "*") {
            EXPECT_EQ(errorOf(a), c.error);
        }
        if (c.error == "*") {
            EXPECT_FALSE(errorOf(a).empty()) << a.body;
        }
    }
    EXPECT_TRUE(monitorsAccepted);
    // The document in use lives in a folder that is gone by now.
    std::filesystem::remove_all(f.folder.path() / "Configurations");
    const auto reveal = f.call("POST", "/api/config/reveal");
    EXPECT_EQ(reveal.status, 404);
    EXPECT_EQ(errorOf(reveal), "the folder of the configuration is not there");

    // What the answers and the channel saw.
    auto doc = f.call("GET", "/api/channels/main").json();
    EXPECT_EQ(doc["config"].getString("name", ""), "A");
    EXPECT_EQ(doc["config"].getString("id", ""), "main");
    EXPECT_EQ(doc["status"]["lumora"].getString("folder", ""), (f.folder.path() / "Lumora Layouts").string());
    EXPECT_EQ(f.call("GET", "/api/channels").json().size(), 1u);
    {
        std::lock_guard lock(f.channel->mutex);
        ASSERT_EQ(f.channel->recordCalls.size(), 1u);
        EXPECT_TRUE(f.channel->recordCalls[0].second); // "on" defaults to true
        EXPECT_EQ(f.channel->reloads, (std::vector<bool>{true, false}));
    }
    Json log = f.call("GET", "/api/log?limit=12abc").json();
    EXPECT_EQ(log.size(), 12u);
    EXPECT_TRUE(log.at(0).has("time") && log.at(0).getString("level", "") == "info");
    EXPECT_EQ(f.call("GET", "/api/log?limit=0").json().size(), 1u);
    EXPECT_LE(f.call("GET", "/api/log?limit=9999").json().size(), 500u);
    const auto picked = f.call("POST", "/api/ui/pick-folder", nullptr);
    EXPECT_EQ(picked.status, 503);
    EXPECT_FALSE(picked.json().has("cancelled"));
}

TEST(ControlApi, FormatsEndWithCustomAndCarryFrameRates) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    Json formats = f.call("GET", "/api/formats").json();
    ASSERT_GT(formats.size(), 2u);
    const Json& last = formats.at(formats.size() - 1);
    EXPECT_EQ(last.dump(-1), R"x({"id":"custom","label":"Custom resolution (NDI and window)"})x");
    for (const Json& mode : formats.items()) {
        if (mode.getString("id", "") == "1080i50") {
            EXPECT_DOUBLE_EQ(mode.getDouble("fps", 0), 25.0);
        }
        if (mode.getString("id", "") == "1080p5994") {
            EXPECT_DOUBLE_EQ(mode.getDouble("fps", 0), 60000.0 / 1001.0);
        }
    }
}

// The monitors of an X server of the test's own, and [] without a display.
TEST(ControlApi, DisplaysListTheMonitorsPrimaryFirstThenByLeftEdge) {
    qn::capture::testing::XvfbServer server("5760x1080x24");
    auto xrandr = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        return qn::capture::testing::runProgram(args, server.display());
    };
    ASSERT_EQ(xrandr({"--setmonitor", "DP-2", "1920/508x1080/286+3840+0", "screen"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "DP-0", "1920/508x1080/286+0+0", "none"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "DP-1", "1280/338x720/190+1920+0", "none"}), 0);
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before ? before : "";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    AppFixture f;
    ASSERT_TRUE(f.start());
    const auto three = f.call("GET", "/api/displays");
    EXPECT_EQ(three.status, 200);
    EXPECT_EQ(three.body, R"([{"id":"DP-2","name":"DP-2","x":3840,"y":0,"width":1920,"height":1080,"primary":true},)"
                          R"({"id":"DP-0","name":"DP-0","x":0,"y":0,"width":1920,"height":1080,"primary":false},)"
                          R"({"id":"DP-1","name":"DP-1","x":1920,"y":0,"width":1280,"height":720,"primary":false}])");
    ASSERT_EQ(xrandr({"--delmonitor", "DP-1"}), 0);
    const auto two = f.call("GET", "/api/displays").json();
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two.at(1).getString("id", ""), "DP-0");
    ::unsetenv("DISPLAY");
    const auto none = f.call("GET", "/api/displays");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "[]");
    if (before) ::setenv("DISPLAY", saved.c_str(), 1);
}

// The device lists: without DeckLink driver and NDI runtime, and the sound
// server's sinks (when the test run has one) with the default marked.
TEST(ControlApi, DevicesListTheSinksBesideTheDriverAnswers) {
    const std::string sink = "qn_apitest_" + std::to_string(::getpid());
    const std::string module = shellOutput("pactl load-module module-null-sink sink_name=" + sink +
                                           " \"sink_properties='device.description=\\\"Desk Speakers\\\"'\" 2>/dev/null");
    const bool pulse = !module.empty();
    AppFixture f;
    ASSERT_TRUE(f.start());
    Json devices = f.call("GET", "/api/devices").json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : devices.members()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"decklink", "audioOutputs", "decklinkError", "recordFolder", "ndi"}));
    EXPECT_EQ(devices["decklink"].dump(-1), "[]");
    EXPECT_EQ(devices.getString("decklinkError", ""), "DeckLink driver (Blackmagic Desktop Video) not installed");
    EXPECT_FALSE(devices["ndi"].getBool("available", true));
    EXPECT_EQ(devices["ndi"].getString("version", "x"), "");
    EXPECT_EQ(devices["ndi"].getString("error", "").rfind("NDI runtime not found. Install it from ", 0), 0u);
    ASSERT_TRUE(devices["audioOutputs"].isArray());
    if (!pulse) return;
    bool found = false;
    for (const Json& device : devices["audioOutputs"].items()) {
        std::vector<std::string> memberKeys;
        for (const auto& [key, value] : device.members()) memberKeys.push_back(key);
        EXPECT_EQ(memberKeys, (std::vector<std::string>{"id", "name", "default"}));
        if (device.getString("id", "") != sink) continue;
        found = true;
        EXPECT_EQ(device.getString("name", ""), "Desk Speakers");
    }
    EXPECT_TRUE(found);
    shellOutput("pactl unload-module " + std::to_string(std::stoi(module)));
}

TEST(ControlApi, ChannelStartFailureAndRestart) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    f.channel->startResult = false;
    const auto start = f.call("POST", "/api/channels/main/start");
    EXPECT_EQ(start.status, 500);
    EXPECT_EQ(errorOf(start), "the channel failed to start (see log)");
    const auto restart = f.call("POST", "/api/channels/main/restart");
    EXPECT_EQ(restart.status, 200);
    EXPECT_FALSE(restart.json()["status"].getBool("running", true));
}

TEST(ControlApi, UpdateWhoseRestartFailsIsNoSuccessButKeepsTheSettings) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    f.channel->restartResult = false;
    const std::string body = R"({"name":"Restarted"})";
    const auto patch = f.call("PATCH", "/api/channels/main", &body);
    EXPECT_EQ(patch.status, 500);
    EXPECT_EQ(errorOf(patch), "the channel did not start again with the new settings (see log)");
    EXPECT_EQ(f.call("GET", "/api/channels/main").json()["config"].getString("name", ""), "Restarted");
}

TEST(ControlApi, ProgramPictureWidthAndBackground) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const std::vector<std::pair<std::string, std::pair<unsigned, bool>>> cases = {
        {"?width=10", {64, true}},        {"?width=99999", {3840, true}}, {"?width=abc", {64, true}},
        {"", {480, true}},                {"?width=", {480, true}},       {"?width=640px&bg=black", {640, false}},
        {"?bg=Black", {480, true}},       {"?width=123456789012345678901", {3840, true}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        const auto a = f.call("GET", "/api/channels/main/preview.jpg" + query);
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.headers.find("Content-Type: image/jpeg"), std::string::npos);
        EXPECT_NE(a.headers.find("Cache-Control: no-store"), std::string::npos);
        std::lock_guard lock(f.channel->mutex);
        EXPECT_EQ(f.channel->snapshots.back(), expected);
    }
    f.channel->hasFrame = false;
    const auto none = f.call("GET", "/api/channels/main/preview.jpg");
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(errorOf(none), "no frame available");
}

TEST(ControlApi, ChangingRoutesRefuseWhileQuittingOthersStillAnswer) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    f.app->postToUi = [](std::function<void()>) {}; // the UI loop never runs here
    const int startsBefore = f.channel->starts.load();
    f.app->requestQuit();
    const std::string empty = "{}";
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/api/channels/main"},
             {"PATCH", "/api/channels/other"},
             {"POST", "/api/channels/main/start"},
             {"POST", "/api/channels/main/restart"},
             {"POST", "/api/channels/main/outputs/rec1/record"}}) {
        const auto a = f.call(method, path, &empty);
        EXPECT_EQ(a.status, 503) << method << " " << path;
        EXPECT_EQ(errorOf(a), "shutting down");
    }
    for (const auto& [method, path, status] : std::vector<std::tuple<std::string, std::string, int>>{
             {"GET", "/api/status", 200},
             {"GET", "/api/channels/main", 200},
             {"POST", "/api/channels/main/stop", 200},
             {"POST", "/api/channels/main/reload", 204},
             {"GET", "/api/ai", 200}}) {
        EXPECT_EQ(f.call(method, path).status, status) << method << " " << path;
    }
    EXPECT_EQ(f.channel->starts.load(), startsBefore);
}

TEST(ControlApi, MissingChannelOperationsAnswer503NamingThem) {
    AppFixture f;
    f.offersLive = false;
    ASSERT_TRUE(f.start());
    const std::string body = R"({"name":"B"})";
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"PATCH", "/api/channels/main", "live channel update is not in this build"},
        {"POST", "/api/channels/main/reload", "page reload is not in this build"},
        {"GET", "/api/channels/main/preview.jpg", "snapshots are not in this build"},
    };
    for (const auto& [method, path, text] : cases) {
        const auto a = method == "PATCH" ? f.call(method, path, &body) : f.call(method, path);
        EXPECT_EQ(a.status, 503) << path;
        EXPECT_EQ(errorOf(a), text);
    }
    // The document still tells what the channel knows.
    EXPECT_EQ(f.call("GET", "/api/channels/main").json()["status"].getBool("running", false), f.channel->isRunning());
    EXPECT_EQ(f.channel->config().name, newChannelConfig().name);
}

TEST(ControlApi, WithoutAChannelTheChannelRoutesSayWhy) {
    AppFixture f;
    f.app->channelFactory = [](const ChannelConfig&, std::shared_ptr<qn::capture::GpuContext>, bool, std::uint16_t,
                               std::string* error) -> std::shared_ptr<ChannelHandle> {
        *error = "no channel engine here";
        return nullptr;
    };
    ASSERT_TRUE(f.start());
    for (const std::string path : {"/api/channels", "/api/channels/main", "/api/channels/main/preview.jpg"}) {
        const auto a = f.call("GET", path);
        EXPECT_EQ(a.status, 503) << path;
        EXPECT_EQ(errorOf(a), "no channel engine here");
    }
    EXPECT_EQ(f.call("GET", "/api/channels/x").status, 404);
    EXPECT_TRUE(f.call("GET", "/api/status").json()["channel"].isNull());
}

// The channel engine itself behind the routes; it is not started here (its
// page needs the browser engine), so only what a stopped channel answers.
TEST(ControlApi, TheEngineChannelBehindTheRoutes) {
    Json config = Json::object();
    config["channel"]["autoStart"] = false;
    TempFolder folder;
    writeText(folder.path() / "config.json", config.dump(2));
    CommandLineOptions options;
    options.configPath = folder.path() / "config.json";
    options.bindAddress = "127.0.0.1";
    options.port = freePort();
    Application app(options, makeFileSecretStore(folder.path() / "key"));
    app.loadSettings();
    ASSERT_TRUE(app.start()) << app.startError();
    const std::string base = "http://127.0.0.1:" + std::to_string(app.controlPort());
    const auto doc = curl("GET", base + "/api/channels/main");
    EXPECT_EQ(doc.status, 200);
    EXPECT_FALSE(doc.json()["status"].getBool("running", true));
    EXPECT_EQ(doc.json()["config"].getString("source", ""), "lumora");
    const std::string body = R"({"name":"B"})";
    // A stopped channel takes new settings as they are; the reload of a page
    // that is not there does nothing.
    const auto patch = curl("PATCH", base + "/api/channels/main", &body);
    EXPECT_EQ(patch.status, 200);
    EXPECT_EQ(patch.json()["config"].getString("name", ""), "B");
    EXPECT_FALSE(patch.json()["status"].getBool("running", true));
    EXPECT_EQ(curl("POST", base + "/api/channels/main/reload").status, 204);
    const auto picture = curl("GET", base + "/api/channels/main/preview.jpg");
    EXPECT_EQ(picture.status, 503);
    EXPECT_EQ(errorOf(picture), "no frame available");
    EXPECT_EQ(curl("POST", base + "/api/channels/main/outputs/o1/record").status, 409);
    EXPECT_EQ(curl("POST", base + "/api/channels/main/stop").status, 200);
    app.stop();
}

TEST(ControlApi, StatusDocumentShape) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    Json status = f.call("GET", "/api/status").json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.members()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"configuration", "app", "channel", "graphics", "update"}));
    std::vector<std::string> appKeys;
    for (const auto& [key, value] : status["app"].members()) appKeys.push_back(key);
    EXPECT_EQ(appKeys, (std::vector<std::string>{"name", "version", "buildTime", "decklink", "gpu", "gpuRendering",
                                                 "softwareAdapter", "ndi", "ndiError", "browsers", "dialogs"}));
    EXPECT_FALSE(status["app"].getBool("dialogs", true)) << "no display in this test";
    EXPECT_EQ(status["app"].getString("version", ""), "26.11.4");
    EXPECT_EQ(status["app"].getString("buildTime", "").size(), 16u);
    EXPECT_EQ(status["configuration"].getString("name", ""), "Default");
    EXPECT_TRUE(status["update"].getBool("supported", false));
    EXPECT_EQ(status["update"].getString("phase", ""), "idle");
    EXPECT_EQ(status["update"].getString("current", ""), "26.11.4");
    EXPECT_EQ(status["graphics"]["amcp"].getBool("listening", true), false);
}

TEST(ControlApi, RecentListLeavesOutTheDocumentInUse) {
    TempFolder outside;
    const std::string inUse = (outside.path() / "Show.LumoraNativeConfig").string();
    const std::string dotted = (outside.path() / "." / "Show.LumoraNativeConfig").string();
    const std::string other = (outside.path() / "Other.LumoraNativeConfig").string();
    Json config = Json::object();
    config["configuration"]["file"] = inUse;
    config["configuration"]["recent"].pushBack(dotted);
    config["configuration"]["recent"].pushBack(other);
    config["configuration"]["recent"].pushBack(inUse);
    AppFixture f(config);
    ASSERT_TRUE(f.start());
    Json c = f.call("GET", "/api/status").json()["configuration"];
    EXPECT_EQ(c.getString("name", ""), "Show");
    ASSERT_EQ(c["recent"].size(), 1u);
    EXPECT_EQ(c["recent"].at(0).dump(-1), recentEntryJson(other).dump(-1));
    EXPECT_EQ(recentEntryJson("").dump(-1), R"({"file":"","name":""})");
    EXPECT_EQ(recentEntryJson("/a/.hidden").getString("name", ""), ".hidden");
}

TEST(CallerChecks, LocalCallerAndOrigin) {
    const auto request = [](std::string address, std::optional<std::string> origin) {
        qn::web::HttpRequest r;
        r.remoteAddress = std::move(address);
        if (origin) r.headers["origin"] = *origin;
        return r;
    };
    EXPECT_TRUE(isLocalCaller(request("127.0.0.1", {})));
    EXPECT_TRUE(isLocalCaller(request("127.1.2.3", {})));
    EXPECT_TRUE(isLocalCaller(request("127.", {})));
    EXPECT_FALSE(isLocalCaller(request("127", {})));
    EXPECT_FALSE(isLocalCaller(request("10.127.0.1", {})));
    EXPECT_FALSE(isLocalCaller(request("", {})));

    const std::vector<std::pair<std::optional<std::string>, bool>> origins = {
        {std::nullopt, true},
        {"http://127.0.0.1:8091", true},
        {"http://localhost:8091", true},
        {"http://LOCALHOST:8091", true},
        {"http://[::1]:8091", true},
        {"https://localhost:8091", true},
        {"http://127.0.0.1:8092", false},
        {"http://127.0.0.1", false},
        {"http://[::1]", false},
        {"http://evil.example", false},
        {"http://evil.example:8091", false},
        {"http://127.0.0.1.evil.example:8091", false},
        {"http://localhost.evil.example:8091", false},
        {"http://127.0.0.2:8091", false},
        {"http://[::1]x:8091", false},
        {"http://localhost:8091x", false},
        {"http://localhost:", false},
        {"null", false},
        {"file://", false},
        {"", false},
    };
    for (const auto& [origin, accepted] : origins)
        EXPECT_EQ(isOwnOrigin(request("127.0.0.1", origin), 8091), accepted) << origin.value_or("(none)");
}

TEST(CallerChecks, ForeignOriginsAreRefusedOverHttp) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(f.app->controlPort());
    const std::string ownName = "Origin: http://localhost:" + std::to_string(f.app->controlPort());
    const std::string evil = "Origin: http://evil.example";
    const std::string otherPort = "Origin: http://127.0.0.1:" + std::to_string(f.app->controlPort() + 1);
    const std::string key = R"({"apiKey":"sk-stolen"})";
    const std::string empty = "{}";
    struct Case {
        std::string method, path;
        const std::string* body;
        std::string origin;
        int status;
    };
    std::filesystem::remove_all(f.folder.path() / "Configurations");
    const std::vector<Case> cases = {
        {"PUT", "/api/ai", &key, evil, 403},
        {"PUT", "/api/ai", &key, otherPort, 403},
        {"PUT", "/api/ai", &key, "Origin: null", 403},
        {"GET", "/api/ai", nullptr, evil, 403},
        {"POST", "/api/ai/messages", &empty, evil, 403},
        {"POST", "/api/ui/pick-folder", &empty, evil, 403},
        {"POST", "/api/config/reveal", nullptr, evil, 403},
        {"GET", "/api/ai", nullptr, own, 200},
        {"GET", "/api/ai", nullptr, ownName, 200},
        {"POST", "/api/ui/pick-folder", &empty, own, 503}, // passed the check: no display here
        {"POST", "/api/config/reveal", nullptr, own, 404}, // passed the check: no folder here
        {"GET", "/api/status", nullptr, evil, 200},        // reading the status is for anyone
    };
    for (const Case& c : cases) {
        const auto a = f.call(c.method, c.path, c.body, {"-H", c.origin});
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.origin;
    }
    EXPECT_FALSE(f.call("GET", "/api/ai").json().getBool("configured", true));
}

} // namespace
} // namespace lumoranative::test
