// A Lumora channel on the real engine and the real runtime page, its layouts
// served by the layout routes, a client program on TCP: the page's renderer
// is killed with a layout on air, and the layout comes back.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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

using namespace qn;
using namespace qn::channel;
using qn::test::runUiUntil;
using qn::web::Json;

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// This process's descendants whose command line holds `needle` (an engine
// switch such as "--type=renderer").
std::vector<pid_t> descendants(const std::string& needle) {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (command) state parent ...": the command may hold blanks.
        const std::string stat = readText(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[std::stoi(name)] = parent;
    }
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : parents) {
        bool ours = false;
        for (pid_t p = parent, hops = 0; p > 1 && hops < 64; p = parents.count(p) ? parents[p] : 0, ++hops)
            if (p == ::getpid()) ours = true;
        if (!ours) continue;
        std::string cmdline = readText(fs::path("/proc") / std::to_string(pid) / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(needle) != std::string::npos) found.push_back(pid);
    }
    return found;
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
            if (!packet || packet->getString("$type", "").find("LayoutStateChangedPacket") == std::string::npos) continue;
            stateLines.push_back(packet->getString("LayoutName", "") + " " + packet->getString("State", "") + " " +
                                 packet->getString("PreviousState", ""));
            instanceIds.insert(packet->getString("InstanceId", ""));
        }
        return stateLines;
    }
    bool statesEndWith(const std::vector<std::string>& tail) {
        const auto all = states();
        return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
    }

    // The centre of the program picture: red when the layout is on air.
    bool programIsRed() {
        auto surface = channel->programSurfaceCopy();
        if (!surface) return false;
        bool red = false;
        surface->preview(16, 8, [&](const scanout::FrameView& view) {
            if (!view.data) return;
            const std::uint8_t* p = view.data + 4 * view.stride + 8 * 4; // BGRA
            red = p[2] > 200 && p[1] < 60 && p[0] < 60;
        }, false);
        return red;
    }

    fs::path folder;
    ChannelConfig config;
    std::unique_ptr<layouttest::RouteServer> routes;
    std::shared_ptr<Channel> channel;
    std::unique_ptr<lumoratest::TcpClient> client;
    std::vector<std::string> stateLines;
    std::set<std::string> instanceIds;
};

Json packet(const std::string& type, Json members) {
    Json p{{"$type", "Tessel.Packets." + type + ", Tessel.Packets"}};
    for (const auto& [key, value] : members.members()) p[key] = value;
    return p;
}

} // namespace

TEST_F(LumoraRecovery, KilledRendererBringsTheLayoutOnAirBackAndTellsTheClient) {
    ASSERT_NO_FATAL_FAILURE(startChannel());
    send(packet("LoadAndShowLayoutPacket", Json{{"Filename", "Red"}, {"LayoutName", "Red"}}));
    ASSERT_TRUE(runUiUntil([&] { return statesEndWith({"Red Shown Loaded"}) && programIsRed(); }, 30000))
        << ::testing::PrintToString(states());
    EXPECT_EQ(instanceIds.size(), 1u);

    const auto renderers = descendants("--type=renderer");
    ASSERT_FALSE(renderers.empty());
    for (pid_t pid : renderers) ::kill(pid, SIGKILL);
    ASSERT_TRUE(runUiUntil([&] { return channel->status().getInt("crashes", 0) == 1; }, 20000));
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
