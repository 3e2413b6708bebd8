// A Lumora channel on the real engine and the real runtime page, its layouts
// served by the layout routes, a client program on TCP: the page's renderer
// is killed with a layout on air, and the layout comes back.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <fstream>
#include <set>
#include <sstream>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/channel/Channel.h>
#include <qn/web/Json.h>

#include "EngineTestSupport.h"
#include "LayoutTestSupport.h"
#include "LumoraTestSupport.h"
#include "ProcessTable.h"

using namespace qn;
using namespace qn::channel;
using qn::test::runUiUntil;
using qn::web::Json;

namespace {

namespace fs = std::filesystem;

// This process's descendants whose command line holds `needle` (an engine
// switch such as "--type=renderer").
std::vector<pid_t> descendants(const std::string& needle) {
    std::map<pid_t, pid_t> parents = qn::test::processParents();
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
        bool ours = false;
        for (pid_t p = parent, hops = 0; p > 1 && hops < 64; p = parents.count(p) ? parents[p] : 0, ++hops)
            if (p == ::getpid()) ours = true;
        if (!ours) continue;
        if (qn::test::processCommandLine(pid).find(needle) != std::string::npos) found.push_back(pid);
    }
    return found;
}

// The engine's browser process: started through the helper, which becomes
// the engine; its sub-processes carry a "--type=".
bool killBrowserProcess() {
    std::vector<pid_t> browsers;
    for (pid_t pid : descendants("--remote-debugging-pipe")) {
        if (qn::test::processCommandLine(pid).find("--type=") == std::string::npos) browsers.push_back(pid);
    }
    for (pid_t pid : browsers) ::kill(pid, SIGKILL);
    return browsers.size() == 1;
}

Json packet(const std::string& type, Json members) {
    Json p{{"$type", "Tessel.Packets." + type + ", Tessel.Packets"}};
    for (const auto& [key, value] : members.members()) p[key] = value;
    return p;
}

// Red from edge to edge, so the program picture tells whether it is on air.
const char* redLayout = R"(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;width:100%;height:100%;background:rgb(255,0,0)}</style></head><body></body></html>)";

class LumoraRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        folder = test::engineTestFolder("qn-lumora-recovery", QN_HELPER);
        ASSERT_FALSE(folder.empty());
        layouttest::writeFile(folder / "layouts" / "Red.html", redLayout);
        layouttest::writeFile(folder / "layouts" / "Plain.html", "<!doctype html><p>plain</p>");
        config.id = "rec";
        config.name = "Recovery";
        config.source = "lumora";
        config.format = "custom";
        config.width = 320;
        config.height = 180;
        config.lumora.bindAddress = "127.0.0.1";
        config.lumora.port = test::freePort();
        config.lumora.preview = false;
        config.lumora.folder = (folder / "layouts").string();
    }
    void TearDown() override {
        client.reset();
        if (channel) channel->stop();
        EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
        routes.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    void startChannel() {
        LumoraHost host;
        host.channel = [this](const std::string& id) -> std::shared_ptr<LumoraChannel> {
            return id == config.id && channel ? lumoraChannelOf(channel) : nullptr;
        };
        host.layoutsFolder = [](const ChannelConfig& c) { return fs::path(c.lumora.folder); };
        routes = std::make_unique<layouttest::RouteServer>(host);
        ASSERT_TRUE(routes->listening());
        channel = std::make_shared<Channel>(config, capture::createGpuContext(), false, routes->port());
        ASSERT_TRUE(channel->start());
        ASSERT_TRUE(runUiUntil([&] { return channel->pageReady(); }, 30000));
        client = std::make_unique<lumoratest::TcpClient>(config.lumora.port);
        ASSERT_TRUE(client->connected());
    }

    void send(const Json& packet) { ASSERT_TRUE(client->send(packet.dump() + "\r\n")); }

    // The state packets the client got so far, as "name state previous".
    std::vector<std::string> states() {
        for (const auto& line : client->lines(1000, 20)) {
            auto packet = Json::parse(line);
            if (packet) received.push_back(*packet);
            if (!packet || packet->getString("$type", "").find("LayoutStateChangedPacket") == std::string::npos) continue;
            stateLines.push_back(packet->getString("LayoutName", "") + " " + packet->getString("State", "") + " " +
                                 packet->getString("PreviousState", ""));
            instanceIds.insert(packet->getString("InstanceId", ""));
            lastIds[packet->getString("LayoutName", "")] = packet->getString("InstanceId", "");
        }
        return stateLines;
    }
    // Every packet of that type the client got so far.
    std::vector<Json> packetsOf(const std::string& type) {
        states();
        std::vector<Json> found;
        for (const auto& p : received)
            if (p.getString("$type", "") == "Tessel.Packets." + type + ", Tessel.Packets") found.push_back(p);
        return found;
    }
    // The server's words about the page being down (the page's own warnings,
    // such as missed frames, come as ServerLogPackets too).
    std::vector<Json> downLogs() {
        std::vector<Json> found;
        for (const auto& p : packetsOf("ServerLogPacket"))
            if (p.getString("Message", "").starts_with("The layout page is down")) found.push_back(p);
        return found;
    }
    bool statesEndWith(const std::vector<std::string>& tail) {
        const auto all = states();
        return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
    }

    // The channel's layouts as "name state", in the page's order.
    std::vector<std::string> channelLayouts() {
        std::vector<std::string> list;
        const Json status = channel->status();
        for (const auto& l : status.get("lumora").get("layouts").items())
            list.push_back(l.getString("name", "") + " " + l.getString("state", ""));
        return list;
    }

    bool showRed() {
        send(packet("LoadAndShowLayoutPacket", Json{{"Filename", "Red"}, {"LayoutName", "Red"}}));
        return runUiUntil([&] { return statesEndWith({"Red Shown Loaded"}) && programIsRed(); }, 30000);
    }

    // The centre of the program picture: red when the layout is on air.
    bool programIsRed() { return programPixel() == std::array<int, 3>{255, 0, 0}; }
    // Red, green, blue, each to the nearest 32.
    std::array<int, 3> programPixel() {
        auto surface = channel->programSurfaceCopy();
        if (!surface) return {-1, -1, -1};
        std::array<int, 3> rgb{-1, -1, -1};
        surface->preview(16, 8, [&](const scanout::FrameView& view) {
            if (!view.data) return;
            const std::uint8_t* p = view.data + 4 * view.stride + 8 * 4; // BGRA
            const auto near = [](int v) { return std::min(255, (v + 16) / 32 * 32); };
            rgb = {near(p[2]), near(p[1]), near(p[0])};
        }, false);
        return rgb;
    }

    fs::path folder;
    ChannelConfig config;
    std::unique_ptr<layouttest::RouteServer> routes;
    std::shared_ptr<Channel> channel;
    std::unique_ptr<lumoratest::TcpClient> client;
    std::vector<std::string> stateLines;
    std::vector<Json> received;
    std::set<std::string> instanceIds;
    std::map<std::string, std::string> lastIds; // by layout name
};

} // namespace

TEST_F(LumoraRecovery, KilledRendererBringsTheLayoutOnAirBackAndTellsTheClient) {
    ASSERT_NO_FATAL_FAILURE(startChannel());
    ASSERT_TRUE(showRed()) << ::testing::PrintToString(states());
    EXPECT_EQ(instanceIds.size(), 1u);

    const auto renderers = descendants("--type=renderer");
    ASSERT_FALSE(renderers.empty());
    for (pid_t pid : renderers) ::kill(pid, SIGKILL);
    ASSERT_TRUE(runUiUntil([&] { return channel->status().getInt("crashes", 0) == 1; }, 20000));
    // Nothing of the lost page stays on air while it is reloaded.
    EXPECT_EQ(programPixel(), (std::array<int, 3>{0, 0, 0}));
    // Sent while the page is gone: it runs once the layout is back.
    send(packet("LoadLayoutPacket", Json{{"Filename", "Plain"}, {"LayoutName", "Plain"}}));

    ASSERT_TRUE(runUiUntil([&] { return statesEndWith({"Red Loaded None", "Red Shown Loaded", "Plain Loaded None"}); },
                           30000))
        << ::testing::PrintToString(states());
    EXPECT_EQ(stateLines.size(), 5u) << ::testing::PrintToString(stateLines);
    EXPECT_EQ(instanceIds.size(), 2u) << "Red keeps its instance id";
    EXPECT_TRUE(runUiUntil([&] { return programIsRed(); }, 10000));
    ASSERT_TRUE(runUiUntil([&] { return channel->status().get("lumora").get("layouts").items().size() == 2; }, 5000));
    EXPECT_EQ(channel->status().get("lumora").get("layouts").items()[0].getString("state", ""), "Shown");
}

TEST_F(LumoraRecovery, KilledBrowserProcessIsStartedAgainWithThePageAndItsLayout) {
    ASSERT_NO_FATAL_FAILURE(startChannel());
    ASSERT_TRUE(showRed()) << ::testing::PrintToString(states());
    ASSERT_TRUE(killBrowserProcess());
    ASSERT_TRUE(runUiUntil(
        [&] { return channel->status().getString("error", "") == "browser engine ended, restarting (restart 1)"; }, 10000))
        << channel->status().getString("error", "");
    EXPECT_EQ(programPixel(), (std::array<int, 3>{0, 0, 0})) << "the last picture of the lost page";
    ASSERT_TRUE(runUiUntil([&] { return states().size() == 4 && statesEndWith({"Red Loaded None", "Red Shown Loaded"}); },
                           30000))
        << ::testing::PrintToString(states());
    EXPECT_TRUE(runUiUntil([&] { return programIsRed(); }, 10000));
    EXPECT_TRUE(channel->pageReady());
    EXPECT_EQ(channel->status().getString("error", "?"), "");
    EXPECT_EQ(instanceIds.size(), 1u);
}

TEST_F(LumoraRecovery, EngineThatStaysDownTellsTheClientsThatNothingIsShown) {
    ASSERT_NO_FATAL_FAILURE(startChannel());
    ASSERT_TRUE(showRed()) << ::testing::PrintToString(states());
    send(packet("LoadLayoutPacket", Json{{"Filename", "Plain"}, {"LayoutName", "Plain"}}));
    ASSERT_TRUE(runUiUntil([&] { return statesEndWith({"Plain Loaded None"}); }, 30000));
    ASSERT_TRUE(runUiUntil([&] { return channelLayouts().size() == 2; }, 5000));
    const auto before = packetsOf("LayoutStateChangedPacket");
    const std::int64_t lastNumber = before.back().getInt("SequenceNumber", 0);
    const auto idsBefore = lastIds;
    // Every new engine fails to start from now on.
    browser::EngineOptions options = browser::engineOptions();
    options.helper = folder / "no-such-helper";
    browser::setEngineOptions(options);
    ASSERT_TRUE(killBrowserProcess());
    ASSERT_TRUE(runUiUntil([&] { return channel->pageDown(); }, 40000)) << channel->status().getString("error", "");
    EXPECT_EQ(channel->status().getString("error", ""),
              "the page is down: its browser engine ended after 3 restarts within a minute");

    ASSERT_TRUE(runUiUntil([&] { return statesEndWith({"Red Unloaded Shown", "Plain Unloaded Loaded"}); }, 5000))
        << ::testing::PrintToString(states());
    const auto gone = packetsOf("LayoutStateChangedPacket");
    ASSERT_EQ(gone.size(), before.size() + 2);
    for (std::size_t i = 0; i < 2; ++i) {
        const Json& p = gone[before.size() + i];
        EXPECT_EQ(p.getInt("SequenceNumber", 0), lastNumber + 1 + std::int64_t(i));
        EXPECT_EQ(p.getString("InstanceId", ""), idsBefore.at(i == 0 ? "Red" : "Plain"));
        EXPECT_EQ(p.getString("Reason", ""), "Unloaded");
        EXPECT_TRUE(p.get("IsCached").isNull());
        EXPECT_FALSE(p.getString("Timestamp", "").empty());
    }
    const auto logs = downLogs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].getString("LogType", ""), "Error");
    EXPECT_EQ(logs[0].getString("Message", ""),
              "The layout page is down (its browser engine ended after 3 restarts within a minute): nothing is shown");
    EXPECT_EQ(channelLayouts(), std::vector<std::string>{});
    EXPECT_FALSE(channel->pageReady());

    // Black, not the last picture; and it stays so while the channel runs on.
    EXPECT_EQ(programPixel(), (std::array<int, 3>{0, 0, 0}));
    // What the client sends now is never run, and it hears so.
    send(packet("LoadAndShowLayoutPacket", Json{{"Filename", "Red"}, {"LayoutName", "Red"}}));
    ASSERT_TRUE(runUiUntil([&] { return downLogs().size() == 2; }, 5000));
    EXPECT_EQ(downLogs()[1].getString("Message", ""),
              "The layout page is down: the packet was not executed");
    runUiUntil([] { return false; }, 500);
    EXPECT_EQ(programPixel(), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(packetsOf("LayoutStateChangedPacket").size(), before.size() + 2);
    EXPECT_TRUE(channel->isStarted());
}

TEST_F(LumoraRecovery, ResetUnloadsEveryLayoutAndShowsTheStartLayoutsAgain) {
    layouttest::writeFile(folder / "layouts" / "Back.html", "<!doctype html><p>back</p>");
    config.lumora.startLayouts = {"Red.html"};
    config.lumora.backgroundLayouts = {"Back.html"};
    ASSERT_NO_FATAL_FAILURE(startChannel());
    const std::vector<std::string> start = {"BackgroundLayout0 Shown", "Red Shown"};
    ASSERT_TRUE(runUiUntil([&] { return channelLayouts() == start && programIsRed(); }, 30000))
        << ::testing::PrintToString(channelLayouts());
    send(packet("LoadAndShowLayoutPacket", Json{{"Filename", "Plain"}, {"LayoutName", "Plain"}, {"ShouldBeOnlyLayout", false}}));
    send(packet("LoadLayoutPacket", Json{{"Filename", "Plain"}, {"LayoutName", "Waiting"}}));
    ASSERT_TRUE(runUiUntil([&] { return channelLayouts().size() == 4 && statesEndWith({"Waiting Loaded None"}); }, 30000))
        << ::testing::PrintToString(states());
    const std::size_t before = states().size();
    const Json status = channel->status();
    const std::string redBefore = status.get("lumora").get("layouts").items()[1].getString("instanceId", "");

    channel->reload(true);
    // Sent right after the reset was asked: it reaches the new page.
    send(packet("LoadLayoutPacket", Json{{"Filename", "Plain"}, {"LayoutName", "Late"}}));
    ASSERT_TRUE(runUiUntil([&] { return statesEndWith({"Late Loaded None"}); }, 30000)) << ::testing::PrintToString(states());
    std::vector<std::string> after(stateLines.begin() + static_cast<std::ptrdiff_t>(before), stateLines.end());
    ASSERT_EQ(after.size(), 9u) << ::testing::PrintToString(after);
    std::sort(after.begin(), after.begin() + 4);
    EXPECT_EQ(after, (std::vector<std::string>{
                         "BackgroundLayout0 Unloaded Shown", "Plain Unloaded Shown", "Red Unloaded Shown",
                         "Waiting Unloaded Loaded", "BackgroundLayout0 Loaded None", "BackgroundLayout0 Shown Loaded",
                         "Red Loaded None", "Red Shown Loaded", "Late Loaded None"}));
    EXPECT_NE(lastIds["Red"], redBefore) << "the start layout is loaded anew, not brought back";
    EXPECT_TRUE(runUiUntil([&] { return channelLayouts() == std::vector<std::string>{"BackgroundLayout0 Shown", "Red Shown",
                                                                                       "Late Loaded"}; },
                           5000))
        << ::testing::PrintToString(channelLayouts());
    // The picture comes a few ticks after the page shows it.
    EXPECT_TRUE(runUiUntil([&] { return programIsRed(); }, 5000));
    // Nothing more comes: no layout of the old page is brought back.
    runUiUntil([] { return false; }, 1000);
    EXPECT_EQ(states().size(), before + 9) << ::testing::PrintToString(states());
}

TEST_F(LumoraRecovery, ResetsInARowKeepTheStartLayoutOnAirAndACrashStillRestores) {
    config.lumora.startLayouts = {"Red.html"};
    ASSERT_NO_FATAL_FAILURE(startChannel());
    ASSERT_TRUE(runUiUntil([&] { return channelLayouts() == std::vector<std::string>{"Red Shown"} && programIsRed(); },
                           30000));
    // Each reset comes seconds after the last one, well within the time in
    // which a page lost again counts toward giving up.
    for (int round = 1; round <= 3; ++round) {
        const std::size_t before = states().size();
        channel->reload(false);
        ASSERT_TRUE(runUiUntil([&] { return states().size() == before + 3 &&
                                            statesEndWith({"Red Unloaded Shown", "Red Loaded None", "Red Shown Loaded"}); },
                               30000))
            << round << ::testing::PrintToString(states());
        ASSERT_TRUE(runUiUntil([&] { return channelLayouts() == std::vector<std::string>{"Red Shown"}; }, 5000)) << round;
    }
    EXPECT_TRUE(runUiUntil([&] { return programIsRed(); }, 5000));

    // A crash soon after is an engine loss like any: what was there comes back.
    send(packet("LoadLayoutPacket", Json{{"Filename", "Plain"}, {"LayoutName", "Plain"}}));
    ASSERT_TRUE(runUiUntil([&] { return statesEndWith({"Plain Loaded None"}); }, 30000));
    const std::string redId = lastIds["Red"];
    const std::size_t before = states().size();
    for (pid_t pid : descendants("--type=renderer")) ::kill(pid, SIGKILL);
    ASSERT_TRUE(runUiUntil([&] { return channel->status().getInt("crashes", 0) == 1; }, 20000));
    ASSERT_TRUE(runUiUntil([&] { return states().size() == before + 3; }, 30000)) << ::testing::PrintToString(states());
    std::vector<std::string> after(stateLines.begin() + static_cast<std::ptrdiff_t>(before), stateLines.end());
    EXPECT_EQ(after, (std::vector<std::string>{"Red Loaded None", "Red Shown Loaded", "Plain Loaded None"}));
    EXPECT_EQ(lastIds["Red"], redId);
    EXPECT_TRUE(runUiUntil([&] { return programIsRed(); }, 10000));
}
