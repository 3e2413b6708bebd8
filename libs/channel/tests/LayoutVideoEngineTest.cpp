// A Lumora channel on the real engine and the real runtime page, its layouts
// served by the layout routes, a client program on TCP: a layout of a
// subfolder plays a ProRes clip that it names from its own folder, through
// the HAP copy that the folder scan made.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/channel/Channel.h>
#include <qn/web/Json.h>

#include "EngineTestSupport.h"
#include "LayoutTestSupport.h"
#include "LumoraTestSupport.h"
#include "MediaCacheSupport.h"
#include "qn/channel/MediaCache.h"

using namespace qn;
using namespace qn::channel;
using qn::test::runUiUntil;
using qn::web::Json;

namespace {

namespace fs = std::filesystem;

// Transparent, so that the layer under the page is what the program shows.
const char* proresLayout = R"(<!doctype html><html><head><meta charset="utf-8">
<style>html,body{margin:0;background:transparent}
lu-video{position:absolute;left:0;top:0;width:320px;height:180px}</style></head>
<body><lu-video id="pr" src="../clips/pr.mov" loop></lu-video></body></html>)";

// Red, green, blue of the program picture's centre; -1 without a picture.
std::array<int, 3> programCentre(Channel& channel) {
    auto surface = channel.programSurfaceCopy();
    std::array<int, 3> rgb{-1, -1, -1};
    if (!surface) return rgb;
    surface->preview(16, 8, [&](const scanout::FrameView& view) {
        if (!view.data) return;
        const std::uint8_t* p = view.data + 4 * view.stride + 8 * 4; // BGRA
        rgb = {p[2], p[1], p[0]};
    }, false);
    return rgb;
}

// The media layer that shows `source`, or null.
Json layerOf(Channel& channel, const std::string& source) {
    const Json status = channel.status();
    for (const Json& layer : status.get("lumora").get("media").get("layers").items())
        if (layer.getString("source", "") == source) return layer;
    return Json();
}

TEST(LayoutVideoEngine, ALayoutOfASubfolderPlaysTheCopyTheFolderScanMade) {
    const fs::path folder = test::engineTestFolder("qn-layout-video", QN_HELPER);
    ASSERT_FALSE(folder.empty());
    const fs::path layouts = folder / "layouts";
    const fs::path clip = layouts / "clips" / "pr.mov";
    ASSERT_TRUE(cachetest::makeClip({"-f", "lavfi", "-i", "color=c=0x00ff00:s=320x180:r=25:d=2", "-c:v", "prores",
                                     "-profile:v", "0"},
                                    clip));
    layouttest::writeFile(layouts / "shows" / "prores.html", proresLayout);
    MediaCache& cache = MediaCache::instance();
    cache.setRoot(folder / "cache");

    ChannelConfig config;
    config.id = "vid";
    config.name = "Video paths";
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
    const auto since = cachetest::logNow();
    ASSERT_TRUE(channel->start());
    ASSERT_TRUE(runUiUntil([&] { return channel->pageReady(); }, 30000));

    // The page's first listing asks for the scan, and the scan for the copy;
    // nothing else asks for it before the layout is loaded.
    const fs::path copy = folder / "cache" / cache.hapKey(clip);
    ASSERT_TRUE(runUiUntil([&] { return fs::exists(copy / "info.json"); }, 90000)) << copy;
    const auto info = Json::parse(layouttest::readFile(copy / "info.json"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getString("source", ""), clip.string());

    lumoratest::TcpClient client(config.lumora.port);
    ASSERT_TRUE(client.connected());
    const Json show{{"$type", "Tessel.Packets.LoadAndShowLayoutPacket, Tessel.Packets"},
                    {"Filename", "shows/prores"},
                    {"LayoutName", "ProRes"}};
    ASSERT_TRUE(client.send(show.dump() + "\r\n"));

    // The layer plays the copy, and the program shows its green.
    EXPECT_TRUE(runUiUntil(
        [&] {
            const Json layer = layerOf(*channel, "../clips/pr.mov");
            return layer.getBool("hap", false) && layer.getInt("frames", 0) > 0;
        },
        30000))
        << channel->status().get("lumora").get("media").dump();
    std::array<int, 3> centre{};
    EXPECT_TRUE(runUiUntil(
        [&] {
            centre = programCentre(*channel);
            return centre[0] < 60 && centre[1] > 200 && centre[2] < 60;
        },
        10000))
        << centre[0] << "," << centre[1] << "," << centre[2];
    for (const auto& entry : qn::recentLogEntries(500))
        EXPECT_FALSE(entry.time >= since && entry.message.ends_with("is not a file in the layout folder"))
            << entry.message;

    channel->stop();
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
    routes.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
}

} // namespace
