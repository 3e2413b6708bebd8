#include <gtest/gtest.h>

#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>

#include "CaptureXvfb.h"
#include "ChannelTestSupport.h"

namespace qn::test {
namespace {

using capture::testing::TestWindow;
using capture::testing::XvfbServer;

// A "display" channel with the capture this build has, on an X server of the test's own.
TEST(DisplayChannel, ShowsTheDisplayAndSaysWhatItCaptures) {
    XvfbServer server("640x360x24");
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before ? before : "";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    TestWindow red(server.display(), {"--title", "Desk", "--size", "640x360", "--color", "ffff0000"});

    channel::ChannelConfig config;
    config.id = "desk";
    config.name = "Desk";
    config.source = "display";
    config.format = "custom";
    config.width = 64;
    config.height = 36;
    config.outputs = {};
    config.display.cursor = false;
    config.display.fit = scanout::FitMode::Stretch;
    ReplaceableParts parts;
    auto gpu = capture::createCpuContext(1);
    channel::Channel channel(config, gpu, false, 8091, parts.parts());
    ASSERT_TRUE(channel.start());
    EXPECT_TRUE(eventually([&] { return channel.status().getString("title", "") == "display 'screen' (screen, 640x360)"; },
                        10000))
        << channel.status().getString("title", "");
    EXPECT_TRUE(eventually(
        [&] {
            const auto picture = decodeJpeg(channel.snapshot(64, false));
            if (picture.width != 64) return false;
            const auto p = picture.pixel(32, 18);
            return p[0] > 200 && p[1] < 60 && p[2] < 60;
        },
        10000));
    channel.stop();
    if (before) ::setenv("DISPLAY", saved.c_str(), 1);
    else ::unsetenv("DISPLAY");
}

} // namespace
} // namespace qn::test
