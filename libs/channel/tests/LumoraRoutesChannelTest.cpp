// The layout routes on the application's own Channel (stub pages), through
// the adapter the application hands to the routes.
#include <gtest/gtest.h>

#include <qn/capture/CpuContext.h>

#include "ChannelTestSupport.h"
#include "LayoutTestSupport.h"
#include "qn/channel/Channel.h"

namespace {

using namespace qn::channel;
using layouttest::RouteServer;
using layouttest::TempFolder;
using qn::web::test::runProgram;

class LumoraRoutesChannel : public ::testing::Test {
protected:
    LumoraRoutesChannel() {
        config.id = "main";
        config.source = "lumora";
        config.format = "custom";
        config.width = 64;
        config.height = 36;
        config.lumora.bindAddress = "127.0.0.1";
        config.lumora.port = qn::test::freePort();
        config.lumora.preview = false;
        config.lumora.folder = temp.path().string();
        layouttest::writeFile(temp.path() / "news.html", "<p>news</p>");
        pages.install(parts);
        channel = std::make_shared<Channel>(config, qn::capture::createCpuContext(1), false, 8091, parts.parts());
    }

    LumoraHost host() {
        LumoraHost h;
        h.channel = [this](const std::string& id) { return id == "main" ? lumoraChannelOf(channel) : nullptr; };
        h.layoutsFolder = [](const ChannelConfig& c) { return std::filesystem::path(c.lumora.folder); };
        return h;
    }

    // "<status> <body>" from curl.
    static std::string call(RouteServer& server, const std::string& method, const std::string& path,
                            const std::string& body = "") {
        std::vector<std::string> args = {"curl", "-s", "--noproxy", "*", "-X", method, "-w", " %{http_code}"};
        if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
        args.push_back(server.url() + path);
        return runProgram(args).output;
    }

    TempFolder temp;
    ChannelConfig config;
    qn::test::PageBoard pages;
    qn::test::ReplaceableParts parts;
    std::shared_ptr<Channel> channel;
};

TEST_F(LumoraRoutesChannel, AStoppedChannelHasNoLumoraToAsk) {
    RouteServer server(host());
    ASSERT_TRUE(server.listening());
    const std::string base = "/api/channels/main/lumora/";
    EXPECT_EQ(call(server, "POST", base + "reload"), R"({"error":"Lumora is not running on this channel"} 409)");
    EXPECT_EQ(call(server, "POST", base + "packet", R"({"$type":"T"})"),
              R"({"error":"Lumora is not running on this channel"} 409)");
    EXPECT_EQ(call(server, "GET", base + "preview.jpg"), R"({"error":"no frame available"} 503)");
    EXPECT_EQ(call(server, "GET", base + "inspect?layout=news"),
              R"x({"error":"the layouts page isn't answering (channel stopped or loading)"} 503)x");
    EXPECT_EQ(call(server, "GET", base + "log"), "[] 200");
    const std::string listing = call(server, "GET", base + "layouts");
    EXPECT_NE(listing.find(R"("layouts":[{"path":"news.html","filename":"news.html"}]} 200)"), std::string::npos)
        << listing;
    EXPECT_EQ(call(server, "GET", "/lumora/main/layouts/news.html"), "<p>news</p> 200");
}

TEST_F(LumoraRoutesChannel, ReloadAndPacketsReachTheReadyPage) {
    ASSERT_TRUE(channel->start());
    auto page = pages.page(config.id);
    ASSERT_TRUE(page);
    page->console("__lumora__:ready");
    RouteServer server(host());
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(call(server, "POST", "/api/channels/main/lumora/reload"), " 204");
    EXPECT_TRUE(qn::test::eventually([&] {
        for (const auto& script : page->scripts())
            if (script.find("__lumora.reloadLayouts()") != std::string::npos) return true;
        return false;
    }));
    EXPECT_EQ(call(server, "POST", "/api/channels/main/lumora/packet",
                   R"({"$type":"Tessel.Packets.ClearAllLayoutsPacket, Tessel.Packets"})"),
              " 204");
    EXPECT_TRUE(qn::test::eventually([&] {
        for (const auto& script : page->scripts())
            if (script.find("ClearAllLayoutsPacket") != std::string::npos) return true;
        return false;
    }));
    channel->stop();
}

} // namespace
