// A client program on TCP, the client-program server and a stub runtime page
// in the real off-screen browser: packets in, page answers and pictures out.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/web/HttpServer.h>
#include <qn/web/Json.h>

#include "EngineTestSupport.h"

using namespace qn;
using qn::test::freePort;
using qn::test::runUiUntil;
using namespace qn::channel;
using qn::web::Json;

namespace {

// Answers every packet with an echo to all clients, as the runtime does for
// packets it handles; says ready once its object exists.
const char* stubRuntime = R"(<!doctype html><html><body style="margin:0;background:#3060c0">
<script>
window.__lumora = {
  receive(clientId, text) {
    const packet = JSON.parse(text);
    console.log('__lumora__:send:0:' + JSON.stringify({
      "$type": "Tessel.Packets.EchoPacket, Tessel.Packets", "From": clientId, "Got": packet }));
  }
};
console.log('__lumora__:ready');
</script></body></html>)";

// The same page, but it says ready only once the test opens "/go": packets
// of clients wait in the host until then.
const char* gatedRuntime = R"(<!doctype html><html><body style="margin:0;background:#3060c0">
<script>
window.__lumora = {
  receive(clientId, text) {
    console.log('__lumora__:send:0:' + JSON.stringify({
      "$type": "Tessel.Packets.EchoPacket, Tessel.Packets", "From": clientId, "Got": JSON.parse(text) }));
  }
};
(async () => {
  for (;;) {
    try { if ((await fetch('/go')).ok) break; } catch (e) {}
    await new Promise((r) => setTimeout(r, 50));
  }
  console.log('__lumora__:ready');
})();
</script></body></html>)";

std::vector<Json> runClient(std::uint16_t port, const std::vector<std::string>& packets) {
    std::string command = "/usr/bin/python3 " QN_SOURCE_DIR "/libs/channel/tests/lumora_client.py " + std::to_string(port);
    for (const auto& p : packets) {
        command += " '";
        command += p; // test packets hold no single quote
        command += "'";
    }
    std::vector<Json> answers;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[1 << 16];
        while (std::fgets(line, sizeof line, pipe))
            if (auto v = Json::parse(line)) answers.push_back(*v);
        pclose(pipe);
    }
    return answers;
}


// The control server's part (the runtime page) and one Lumora channel on it.
class LumoraEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        folder = test::engineTestFolder("qn-lumora-e2e", QN_HELPER);
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        if (channel) channel->stop();
        EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
        control.stop();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    void startChannel(const char* page) {
        control.setFallback([this, page](const web::HttpRequest& request) -> std::optional<web::HttpResponse> {
            if (request.path == "/go" && go) return web::HttpResponse::noContent();
            return qn::test::runtimePageAnswer(request, page);
        });
        std::string error;
        ASSERT_TRUE(control.listen("127.0.0.1", freePort(), &error)) << error;
        config = qn::test::loopbackPageChannel("e2e", "lumora", 640, 360);
        config.name = "End to end";
        config.lumora.snapshotWidth = 320;
        channel = std::make_unique<Channel>(config, capture::createGpuContext(), false, control.port());
        ASSERT_TRUE(channel->start());
    }

    std::filesystem::path folder;
    web::HttpServer control;
    std::atomic<bool> go{false};
    ChannelConfig config;
    std::unique_ptr<Channel> channel;
};

} // namespace

TEST_F(LumoraEndToEnd, ClientPacketsReachThePageAndAnswersComeBack) {
    ASSERT_NO_FATAL_FAILURE(startChannel(stubRuntime));
    auto answers = std::async(std::launch::async, [&] {
        return runClient(config.lumora.port,
                         {R"({"$type":"Tessel.Packets.SetPropertyPacket, Tessel.Packets","LayoutName":"L","Value":"Ann"})",
                          R"({"$type":"Tessel.Packets.RequestOnAirPacket, Tessel.Packets","RequestId":"r1"})",
                          R"({"$type":"Tessel.Packets.RequestOnAirPacket, Tessel.Packets","FullResolution":true})"});
    });
    ASSERT_TRUE(runUiUntil([&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    const auto got = answers.get();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].getString("$type", ""), "Tessel.Packets.EchoPacket, Tessel.Packets");
    EXPECT_EQ(got[0].getInt("From", 0), 1);
    EXPECT_EQ(got[0].get("Got").getString("Value", ""), "Ann");
    EXPECT_EQ(got[1].getString("RequestId", ""), "r1");

    // The pictures decode to the asked sizes.
    const std::vector<std::pair<std::size_t, std::string>> sizes = {{1, "320x180"}, {2, "640x360"}};
    for (const auto& [index, size] : sizes) {
        const std::string base64 = got[index].getString("Screenshot", "");
        ASSERT_FALSE(base64.empty()) << index;
        const auto file = folder / ("shot" + std::to_string(index) + ".jpg");
        const std::string decode = "base64 -d > '" + file.string() + "'";
        FILE* pipe = popen(decode.c_str(), "w");
        ASSERT_NE(pipe, nullptr);
        std::fwrite(base64.data(), 1, base64.size(), pipe);
        pclose(pipe);
        const std::string probe = "ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x '" + file.string() + "'";
        FILE* p = popen(probe.c_str(), "r");
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
        pclose(p);
        EXPECT_EQ(std::string(line).substr(0, size.size()), size);
    }
}

TEST_F(LumoraEndToEnd, WaitingPacketsGoToThePageFromTheThreadOfItsReadyMessage) {
    // The "ready" message comes on the engine's thread, which also carries
    // the page's answers: the host hands the waiting packet on there and
    // must only post it, or the echo never comes.
    ASSERT_NO_FATAL_FAILURE(startChannel(gatedRuntime));
    auto answers = std::async(std::launch::async, [&] {
        return runClient(config.lumora.port, {R"({"$type":"Tessel.Packets.ShowLayoutPacket, Tessel.Packets","LayoutName":"W"})"});
    });
    const auto packetsWaiting = [&] {
        const Json lumora = channel->status().get("lumora");
        return lumora.get("clients").items().size() == 1 && lumora.get("clients").items()[0].getInt("packets", 0) == 1;
    };
    ASSERT_TRUE(runUiUntil(packetsWaiting, 30000));
    EXPECT_FALSE(channel->status().get("lumora").getBool("pageReady", true));
    go = true;
    ASSERT_TRUE(runUiUntil([&] { return answers.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 30000));
    const auto got = answers.get();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].getInt("From", 0), 1);
    EXPECT_EQ(got[0].get("Got").getString("LayoutName", ""), "W");
    EXPECT_TRUE(channel->status().get("lumora").getBool("pageReady", false));
}
