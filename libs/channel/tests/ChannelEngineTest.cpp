// A "web" channel with the real off-screen browser and the CPU render core.

#include <gtest/gtest.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <set>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/web/Log.h>

#include "FakeOutputs.h"

#include "EngineTestSupport.h"

using namespace qn;
using qn::test::freePort;
using qn::test::runUiUntil;
using namespace qn::channel;

namespace {

// Every animation frame paints a new colour, so each page frame differs.
const char* countingPage = R"(<html><body style="margin:0">
<div id="n" style="width:100%;height:100%"></div>
<script>
let n = 0;
function step() {
  n++;
  document.getElementById('n').style.background = 'rgb(' + (n % 256) + ',' + ((n >> 8) % 256) + ',77)';
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>)";

bool canConnect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message.find(text) != std::string::npos) ++n;
    return n;
}

class ChannelEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = test::engineTestFolder("qn-channel-engine", QN_HELPER);
        ASSERT_FALSE(folder.empty());
        std::ofstream(folder / "page.html") << countingPage;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    ChannelConfig layoutConfig(const std::string& id, const std::string& source) {
        ChannelConfig config = qn::test::loopbackPageChannel(id, source, 320, 180);
        config.name = "Layouts";
        return config;
    }
    void stopAndClose(Channel& channel) {
        channel.stop();
        EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
    }

    std::filesystem::path folder;
};

TEST_F(ChannelEngineTest, GraphicsSourceHasTheBridgeButNoListener) {
    auto config = layoutConfig("gfx", "graphics");
    Channel channel(config, capture::createGpuContext(), false, 8091);
    ASSERT_TRUE(channel.start());
    EXPECT_EQ(logCount("[gfx] channel 'Layouts' started: "), 1);
    EXPECT_EQ(logCount(", Lumora on"), 0);
    EXPECT_FALSE(canConnect(config.lumora.port));
    EXPECT_EQ(logCount("[gfx] Lumora:"), 0);
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 1; }, 10000));
    stopAndClose(channel);
}

TEST_F(ChannelEngineTest, LumoraSourceListensAndItsLogOutlivesARestart) {
    auto config = layoutConfig("lum", "lumora");
    Channel channel(config, capture::createGpuContext(), false, 8091);
    ASSERT_TRUE(channel.start());
    EXPECT_EQ(logCount("[lum] channel 'Layouts' started: "), 1);
    EXPECT_EQ(logCount(fmt::format(", Lumora on 127.0.0.1:{}", config.lumora.port)), 1);
    EXPECT_TRUE(canConnect(config.lumora.port));
    EXPECT_EQ(logCount("[lum] Lumora: no"), 0); // preview off: no warning
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 1; }, 10000));
    channel.serverLog()->add("info", "kept across restarts");
    stopAndClose(channel);
    EXPECT_FALSE(canConnect(config.lumora.port));
    ASSERT_TRUE(channel.start());
    bool kept = false;
    for (const auto& entry : channel.serverLog()->entries(500, 0)) kept = kept || entry.message == "kept across restarts";
    EXPECT_TRUE(kept);
    stopAndClose(channel);
}

TEST_F(ChannelEngineTest, LumoraPreviewMakesPreviewAndSnapshotPages) {
    auto config = layoutConfig("lpv", "lumora");
    config.lumora.preview = true;
    Channel channel(config, capture::createGpuContext(), false, 8091);
    ASSERT_TRUE(channel.start());
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 3; }, 10000));
    EXPECT_EQ(logCount("[lpv] Lumora: no"), 0);
    stopAndClose(channel);
}

TEST_F(ChannelEngineTest, ServerThatCannotListenLeavesThePageRunning) {
    auto config = layoutConfig("busy", "lumora");
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(config.lumora.port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    Channel channel(config, capture::createGpuContext(), false, 8091);
    ASSERT_TRUE(channel.start());
    EXPECT_EQ(logCount(fmt::format("[busy] Lumora: cannot listen on port {}", config.lumora.port)), 1);
    EXPECT_TRUE(channel.isStarted());
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 1; }, 10000));
    stopAndClose(channel);
    ::close(blocker);
}

TEST_F(ChannelEngineTest, WebChannelDeliversDistinctFramesEveryTick) {
    ChannelConfig config;
    config.id = "e2e";
    config.name = "Engine";
    config.source = "web";
    config.url = "file://" + (folder / "page.html").string();
    config.format = "720p50";
    config.transparent = false;
    OutputConfig record;
    record.id = "rec";
    record.type = "record";
    config.outputs = {record};

    auto gpu = capture::createGpuContext();
    ASSERT_TRUE(gpu);
    test::FakeOutput* recorder = nullptr;
    ChannelParts parts;
    parts.outputs = [&](const OutputConfig&, const std::shared_ptr<capture::GpuContext>&) {
        auto out = std::make_unique<test::FakeOutput>("record");
        out->format = {scanout::PixelFormat::BGRA, true, false, 0.0f};
        recorder = out.get();
        return std::unique_ptr<scanout::VideoOutput>(std::move(out));
    };
    Channel channel(config, gpu, false, 0, std::move(parts));
    ASSERT_TRUE(channel.start());
    ASSERT_NE(recorder, nullptr);

    // Wait until the page paints, then watch two seconds of output.
    ASSERT_TRUE(runUiUntil([&] { return channel.statistics().browserFps.load() > 0; }, 20000));
    const std::size_t before = recorder->frameCount();
    runUiUntil([] { return false; }, 2000);
    auto frames = recorder->frames();
    channel.stop();
    ASSERT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));

    const std::size_t ticks = frames.size() - before;
    // Two seconds at 50 fps; the channel's clock does not wait for the page.
    // (Instrumented pixel loops are too slow for 50 fps: there the rates only
    // show that frames flow and the page keeps painting.)
#ifdef QN_SANITIZED
    const std::size_t minTicks = 10, minDistinct = 3;
#else
    const std::size_t minTicks = 85, minDistinct = 10;
#endif
    EXPECT_GE(ticks, minTicks);
    EXPECT_LE(ticks, 110u);
    std::set<std::uint32_t> distinct;
    for (std::size_t i = before; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 1280);
        EXPECT_EQ(frames[i].height, 720);
        if (i > before) {
            EXPECT_GT(frames[i].frameNumber, frames[i - 1].frameNumber);
        }
        distinct.insert(frames[i].firstPixel);
    }
    // The page is asked for a frame on every tick; the screenshot path keeps
    // one in flight, so it answers at 10-25 fps here and slower on a heavily
    // loaded machine. A page that stopped painting would give one or two.
    EXPECT_GE(distinct.size(), minDistinct) << "distinct frames " << distinct.size() << " of " << ticks;
    logInfo("engine test: {} ticks, {} distinct frames", ticks, distinct.size());
}

} // namespace
