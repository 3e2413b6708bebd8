// The status, snapshots and live page changes of a "web" channel on the real
// off-screen browser and the CPU render core.

#include <gtest/gtest.h>

#include <fstream>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/capture/CpuContext.h>

#include "ChannelTestSupport.h"
#include "FakeOutputs.h"

#include "EngineTestSupport.h"

using namespace qn;
using qn::test::freePort;
using qn::test::runUiUntil;
using namespace qn::channel;
using qn::web::Json;

namespace {

std::string page(const char* title, const char* colour) {
    return fmt::format("<html><head><title>{}</title></head><body style=\"margin:0;background:{}\"></body></html>",
                       title, colour);
}

// Red, green and blue of the middle of the program snapshot.
std::array<int, 3> middle(Channel& ch) {
    const auto picture = test::decodeJpeg(ch.snapshot(64, false));
    if (picture.width == 0) return {-1, -1, -1};
    return picture.pixel(picture.width / 2, picture.height / 2);
}

bool near(const std::array<int, 3>& rgb, int r, int g, int b) {
    return std::abs(rgb[0] - r) < 40 && std::abs(rgb[1] - g) < 40 && std::abs(rgb[2] - b) < 40;
}

class ChannelStatusEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = test::engineTestFolder("qn-channel-status", QN_HELPER);
        ASSERT_FALSE(folder.empty());
        std::ofstream(folder / "blue.html") << page("Blue page", "rgb(0,0,255)");
        std::ofstream(folder / "red.html") << page("Red page", "rgb(255,0,0)");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::string url(const char* name) const { return "file://" + (folder / name).string(); }

    std::filesystem::path folder;
};

TEST_F(ChannelStatusEngineTest, StatusSnapshotAndLiveChanges) {
    ChannelConfig config;
    config.id = "stateng";
    config.name = "Engine status";
    config.source = "web";
    config.url = url("blue.html");
    config.format = "custom";
    config.width = 320;
    config.height = 180;
    config.rate = {25, 1};
    config.transparent = false;
    OutputConfig ndi;
    ndi.id = "ndi1";
    ndi.type = "ndi";
    config.outputs = {ndi};

    ChannelParts parts;
    parts.outputs = [](const OutputConfig&, const std::shared_ptr<capture::GpuContext>&) {
        return std::unique_ptr<scanout::VideoOutput>(std::make_unique<test::FakeOutput>("ndi"));
    };
    Channel ch(config, capture::createGpuContext(), false, 0, std::move(parts));
    ASSERT_TRUE(ch.start());

    Json status;
    ASSERT_TRUE(runUiUntil(
        [&] {
            status = ch.status();
            return status.getString("title", "") == "Blue page" && near(middle(ch), 0, 0, 255);
        },
        20000))
        << status.dump();
    EXPECT_TRUE(status.getBool("running", false));
    EXPECT_EQ(status.getString("url", ""), config.url);
    EXPECT_EQ(status.getString("error", "?"), "");
    EXPECT_EQ(status.get("outputs").at(0).getString("state", ""), "running");
    EXPECT_EQ(status.get("format").getInt("width", 0), 320);

    const auto full = test::decodeJpeg(ch.snapshot(4000, false));
    EXPECT_EQ(full.width, 320);
    EXPECT_EQ(full.height, 180);

    // A new address navigates the page; a style sheet is put in; neither restarts.
    ChannelConfig changed = config;
    changed.url = url("red.html");
    EXPECT_TRUE(ch.update(changed));
    EXPECT_TRUE(runUiUntil(
        [&] { return ch.status().getString("title", "") == "Red page" && near(middle(ch), 255, 0, 0); }, 20000));
    changed.css = "body{background:rgb(0,255,0)!important}";
    EXPECT_TRUE(ch.update(changed));
    EXPECT_TRUE(runUiUntil([&] { return near(middle(ch), 0, 255, 0); }, 20000));
    EXPECT_EQ(test::logCount("[stateng] channel stopped"), 0);

    ch.stop();
    EXPECT_TRUE(runUiUntil([] { return browser::browsers::count() == 0; }, 10000));
    EXPECT_FALSE(ch.status().getBool("running", true));
    EXPECT_TRUE(ch.snapshot(64, false).empty());
}

} // namespace
