#include <gtest/gtest.h>

#include "LayoutTestSupport.h"
#include "qn/channel/MediaCache.h"
#include "qn/web/Json.h"

namespace {

using namespace qn::channel;
using namespace layouttest;
using qn::web::test::runProgram;

class LumoraRoutes : public ::testing::Test {
protected:
    LumoraRoutes() : registry(temp.path() / "default") {
        folder = temp.path() / "layouts";
        MediaCache::instance().setRoot(temp.path() / "cache");
        writeFile(folder / "in.html", "<p>in</p>");
        writeFile(temp.path() / "outside" / "secret.txt", "SECRET");
        fs::create_directory_symlink(temp.path() / "outside", folder / "escape");
        fs::create_symlink(temp.path() / "outside" / "secret.txt", folder / "link.txt");

        main = registry.add(channelConfig("main", "lumora", folder));
        main->inspectAnswer = R"({"ok": true, "value": {"a": [1, 2]}})";
        for (int i = 1; i <= 10; ++i) main->log()->add("info", "message " + std::to_string(i));
        registry.add(channelConfig("web", "web", folder))->serverRunning = false;
        idle = registry.add(channelConfig("idle", "lumora", folder));
        idle->serverRunning = false;
        registry.add(channelConfig("bad", "lumora", folder))->inspectAnswer = "{not json";
        registry.add(channelConfig("fail", "lumora", folder))->inspectAnswer = R"({"ok": false, "error": 3})";
        registry.add(channelConfig("failmsg", "lumora", folder))->inspectAnswer =
            R"({"ok": false, "error": "no such layout"})";
        registry.add(channelConfig("novalue", "lumora", folder))->inspectAnswer = R"({"ok": true})";
    }

    // Runs one part of the Python checks against a server with the routes.
    void runChecks(const std::string& part) {
        RouteServer server(registry.host());
        ASSERT_TRUE(server.listening());
        const auto run = runProgram({python(), checkScript(), part, std::to_string(server.port()), folder.string()},
                                    100000);
        EXPECT_EQ(run.exitCode, 0) << run.output;
    }

    std::string curl(RouteServer& server, const std::string& path, const std::string& method = "GET") {
        return runProgram({"curl", "-s", "--noproxy", "*", "-X", method, "-o", "/dev/null", "-w", "%{http_code}",
                           server.url() + path})
            .output;
    }

    TempFolder temp;
    Registry registry;
    fs::path folder;
    std::shared_ptr<TestChannel> main;
    std::shared_ptr<TestChannel> idle;
};

TEST_F(LumoraRoutes, EveryRouteAnswersAndErrors) {
    runChecks("table");
    // What reached the channel.
    std::lock_guard lock(main->mutex_);
    EXPECT_EQ(main->packets, (std::vector<std::string>{"[]", R"({"$type":"T","A":1})"}));
    EXPECT_EQ(main->reloads, 1);
    EXPECT_EQ(main->inspected, (std::vector<std::string>{"News"}));
    EXPECT_EQ(main->snapshots, (std::vector<std::pair<int, bool>>{{480, true}, {64, false}}));
}

TEST_F(LumoraRoutes, PreviewWidthAndBackground) {
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    for (const char* query : {"", "?width=", "?width=10", "?width=5000", "?width=abc", "?width=%20%2B800px&bg=black",
                              "?width=-20&bg=Black", "?width=99999999999999999999"})
        EXPECT_EQ(curl(server, std::string("/api/channels/main/lumora/preview.jpg") + query), "200") << query;
    std::lock_guard lock(main->mutex_);
    EXPECT_EQ(main->snapshots, (std::vector<std::pair<int, bool>>{{480, true},
                                                                  {480, true},
                                                                  {64, true},
                                                                  {3840, true},
                                                                  {64, true},
                                                                  {800, false},
                                                                  {64, true},
                                                                  {3840, true}}));
}

TEST_F(LumoraRoutes, LogAfterAndClear) {
    RouteServer server(registry.host());
    ASSERT_TRUE(server.listening());
    for (int i = 0; i < 1200; ++i) main->log()->add("warn", "more");
    auto run = runProgram({"curl", "-s", "--noproxy", "*", server.url() + "/api/channels/main/lumora/log"});
    auto list = qn::web::Json::parse(run.output);
    ASSERT_TRUE(list);
    // The newest 1000, oldest first.
    ASSERT_EQ(list->size(), 1000u);
    EXPECT_EQ(list->items().front().getInt("seq", 0), 211);
    EXPECT_EQ(list->items().back().getInt("seq", 0), 1210);

    EXPECT_EQ(curl(server, "/api/channels/main/lumora/log", "DELETE"), "204");
    run = runProgram({"curl", "-s", "--noproxy", "*", server.url() + "/api/channels/main/lumora/log.txt"});
    EXPECT_EQ(run.output, "");
    main->log()->add("error", "after clearing");
    run = runProgram({"curl", "-s", "--noproxy", "*", server.url() + "/api/channels/main/lumora/log?after=1210"});
    list = qn::web::Json::parse(run.output);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->items()[0].getInt("seq", 0), 1211);
    EXPECT_EQ(list->items()[0].getString("level", ""), "error");
}

TEST_F(LumoraRoutes, TraversalAttemptsAreRefusedOnEveryRouteThatTakesAPath) { runChecks("traversal"); }

} // namespace
