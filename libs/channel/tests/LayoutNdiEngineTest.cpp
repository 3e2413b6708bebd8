// A Lumora channel on the real engine and the real runtime page, its layouts
// served by the layout routes, a client program on TCP, and an NDI source
// sent by another process through the test runtime: the layout's two lu-ndi
// elements of that source show its picture where they lie, through one
// receiver, and again after the source went away and came back.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/scanout/NdiRuntime.h>
#include <qn/web/Json.h>

#include "ChannelTestSupport.h"
#include "LayoutTestSupport.h"
#include "LumoraTestSupport.h"
#include "MediaCacheSupport.h"
#include "qn/channel/MediaCache.h"

extern char** environ;

using namespace qn;
using namespace qn::channel;
using qn::test::runUiUntil;
using qn::web::Json;

namespace {

namespace fs = std::filesystem;

const char* kSource = "Layout Camera";

// Transparent, so that where the page is clear the layers under it show.
const char* ndiLayout = R"(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;background:transparent}
#a{position:absolute;left:20px;top:20px;width:120px;height:80px}
#b{position:absolute;left:200px;top:60px;width:80px;height:60px}</style></head>
<body><lu-ndi id="a" source="Layout Camera" fit="fill"></lu-ndi>
<lu-ndi id="b" source="Layout Camera" fit="fill"></lu-ndi></body></html>)";

// ndi-send in a process of its own; ended with SIGTERM, it prints what it saw.
class SenderProcess {
public:
    SenderProcess(const std::string& colour, const fs::path& output) : output_(output) {
        std::vector<std::string> args = {QN_NDI_SEND, std::string("--name=") + kSource, "--color=" + colour};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~SenderProcess() { stop(); }
    bool running() const { return pid_ > 0; }

    // Ends the source as a sender does and returns its last line.
    Json stop() {
        if (pid_ <= 0) return Json();
        ::kill(pid_, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 250 && !ended; ++i) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        std::ifstream in(output_);
        std::string line, last;
        while (std::getline(in, line))
            if (!line.empty()) last = line;
        return Json::parse(last).value_or(Json());
    }

private:
    fs::path output_;
    pid_t pid_ = -1;
};

const Json& media(const Json& status) { return status.get("lumora").get("media"); }

// The feed of the source in the channel's media report, or null.
Json feedOf(Channel& channel) {
    const Json status = channel.status();
    for (const Json& feed : media(status).get("feeds").items())
        if (feed.getString("source", "") == std::string("NDI ") + kSource) return feed;
    return Json();
}

bool near(const std::array<int, 3>& rgb, const std::array<int, 3>& want) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(rgb[i] - want[i]) > 50) return false;
    return true;
}

TEST(LayoutNdiEngine, TwoElementsShowOneSourceThroughOneReceiverAndAgainAfterItCameBack) {
    const fs::path folder = test::engineTestFolder("qn-layout-ndi", QN_HELPER);
    ASSERT_FALSE(folder.empty());
    // This test's senders and receivers meet in a folder of its own.
    std::string error;
    ASSERT_TRUE(scanout::isNdiAvailable(&error)) << error;
    fs::create_directories(folder / "ndi");
    ::setenv("QN_NDI_TEST_FOLDER", (folder / "ndi").c_str(), 1);
    const fs::path layouts = folder / "layouts";
    layouttest::writeFile(layouts / "shows" / "ndi.html", ndiLayout);
    MediaCache::instance().setRoot(folder / "cache");

    auto sender = std::make_unique<SenderProcess>("ff0000", folder / "sender1.out");
    ASSERT_TRUE(sender->running());

    ChannelConfig config;
    config.id = "ndi";
    config.name = "NDI layouts";
    config.source = "lumora";
    config.format = "custom";
    config.width = 320;
    config.height = 180;
    config.lumora.bindAddress = "127.0.0.1";
    config.lumora.port = test::freePort();
    config.lumora.preview = false;
    config.lumora.folder = layouts.string();
    std::shared_ptr<Channel> channel;
    LumoraHost host;
    host.channel = [&](const std::string& id) -> std::shared_ptr<LumoraChannel> {
        return id == config.id && channel ? lumoraChannelOf(channel) : nullptr;
    };
    host.layoutsFolder = [](const ChannelConfig& c) { return fs::path(c.lumora.folder); };
    auto routes = std::make_unique<layouttest::RouteServer>(host);
    ASSERT_TRUE(routes->listening());
    channel = std::make_shared<Channel>(config, capture::createGpuContext(), false, routes->port());
    channel->layoutsFolder = [layouts](const ChannelConfig&) { return layouts; };
    ASSERT_TRUE(channel->start());
    ASSERT_TRUE(runUiUntil([&] { return channel->pageReady(); }, 30000));

    lumoratest::TcpClient client(config.lumora.port);
    ASSERT_TRUE(client.connected());
    const Json show{{"$type", "Tessel.Packets.LoadAndShowLayoutPacket, Tessel.Packets"},
                    {"Filename", "shows/ndi"},
                    {"LayoutName", "NDI"}};
    ASSERT_TRUE(client.send(show.dump() + "\r\n"));

    // Each element shows the source at its own place; the clear page elsewhere.
    test::DecodedJpeg shot;
    const auto shows = [&](const std::array<int, 3>& colour) {
        return runUiUntil(
            [&] {
                shot = test::decodeJpeg(channel->snapshot(320, false));
                return shot.width == 320 && near(shot.pixel(80, 60), colour) && near(shot.pixel(240, 90), colour);
            },
            30000);
    };
    EXPECT_TRUE(shows({255, 0, 0})) << media(channel->status()).dump();
    if (shot.width == 320) {
        EXPECT_FALSE(near(shot.pixel(170, 150), {255, 0, 0}));
    }

    // One feed for both elements, received, pinned by the folder's list.
    EXPECT_TRUE(runUiUntil([&] { return feedOf(*channel).getBool("pinned", false); }, 30000))
        << media(channel->status()).dump();
    Json feed = feedOf(*channel);
    EXPECT_EQ(feed.getString("state", ""), "receiving") << feed.dump();
    EXPECT_EQ(feed.getInt("layers", 0), 2) << feed.dump(); // other sizes: two layers, one receiver
    const Json status = channel->status();
    EXPECT_EQ(media(status).get("feeds").size(), 1u) << media(status).dump();
    int shown = 0;
    for (const Json& layer : media(status).get("layers").items())
        if (layer.getString("source", "") == std::string("NDI ") + kSource) ++shown;
    EXPECT_EQ(shown, 2) << media(status).dump();

    // The source goes: the feed waits for it and the places turn clear.
    const Json first = sender->stop();
    EXPECT_EQ(first.get("receivers").dump(), R"x(["Varnel Stagewell (layout)"])x") << first.dump();
    EXPECT_TRUE(runUiUntil(
        [&] { return feedOf(*channel).getString("message", "") == "source disconnected, waiting for it"; }, 20000))
        << feedOf(*channel).dump();
    EXPECT_EQ(feedOf(*channel).getString("state", ""), "waiting");
    EXPECT_TRUE(runUiUntil(
        [&] {
            shot = test::decodeJpeg(channel->snapshot(320, false));
            return shot.width == 320 && !near(shot.pixel(80, 60), {255, 0, 0}) &&
                   !near(shot.pixel(240, 90), {255, 0, 0});
        },
        20000));

    // It comes back (in green): the same receiver shows it again.
    sender = std::make_unique<SenderProcess>("00ff00", folder / "sender2.out");
    ASSERT_TRUE(sender->running());
    EXPECT_TRUE(shows({0, 255, 0})) << media(channel->status()).dump();
    EXPECT_EQ(feedOf(*channel).getString("state", ""), "receiving");
    const Json second = sender->stop();
    EXPECT_EQ(second.get("receivers").dump(), R"x(["Varnel Stagewell (layout)"])x") << second.dump();

    channel->stop();
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
    routes.reset();
    ::unsetenv("QN_NDI_TEST_FOLDER");
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace
