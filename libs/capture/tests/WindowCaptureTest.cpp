#include <qn/capture/CaptureTargets.h>
#include <qn/capture/WindowCapture.h>
#include <qn/web/Log.h>

#include "CaptureXvfb.h"
#include "TestPictures.h"
#include "linux/XcbProperties.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace qn::capture {
namespace {

using namespace std::chrono_literals;
using testing::TestWindow;
using testing::XvfbServer;
using test::Bgra;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 100000; ++i) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::string text(Bgra c) {
    return fmt::format("{},{},{},{}", c.b, c.g, c.r, c.a);
}

class WindowCaptureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new XvfbServer("3840x1080x24");
        ::setenv("DISPLAY", server_->display().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // The frame's pixel at (x, y), premultiplied BGRA.
    static Bgra pixel(FrameSurface& s, int x, int y) {
        s.copyToField(0);
        auto out = test::convert(s, {scanout::PixelFormat::BGRA});
        if (!out.ok) return {1, 2, 3, 4};
        const std::uint8_t* p = out.bytes.data() + static_cast<std::size_t>(y) * out.view.stride + x * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    static bool pixelIs(FrameSurface& s, int x, int y, Bgra c) { return text(pixel(s, x, y)) == text(c); }

    std::shared_ptr<FrameSurface> makeSurface(int width, int height) {
        std::string error;
        std::shared_ptr<FrameSurface> s = createFrameSurface(test::context(), width, height, false, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }
    int xrandr(std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        return testing::runProgram(args, server_->display());
    }
    static std::unique_ptr<WindowCapture> window(std::shared_ptr<FrameSurface> s, const std::string& title,
                                                 scanout::FitMode fit,
                                                 scanout::AlphaMode alpha = scanout::AlphaMode::Auto) {
        scanout::WindowCaptureSettings settings;
        settings.title = title;
        settings.fit = fit;
        settings.alpha = alpha;
        settings.fps = 50;
        return createWindowCapture(nullptr, std::move(s), settings);
    }

    static XvfbServer* server_;
};

XvfbServer* WindowCaptureTest::server_ = nullptr;

const Bgra kBlue{0x99, 0x66, 0x33, 0xFF}; // the helper's default colour ff336699
const Bgra kBar{0, 0, 0, 0xFF};
const Bgra kClear{0, 0, 0, 0};

TEST_F(WindowCaptureTest, FitModesPlaceTheWindow) {
    // A 4:3 window on a 16:9 surface.
    TestWindow target(server_->display(), {"--title", "Fit Target", "--size", "320x240", "--pos", "10,10"});
    struct Case {
        scanout::FitMode fit;
        std::vector<std::pair<std::pair<int, int>, Bgra>> pixels;
    };
    const std::vector<Case> cases = {
        {scanout::FitMode::Fit, {{{40, 180}, kBar}, {{90, 5}, kBlue}, {{550, 355}, kBlue}, {{600, 180}, kBar}}},
        {scanout::FitMode::Stretch, {{{2, 2}, kBlue}, {{637, 357}, kBlue}, {{320, 180}, kBlue}}},
        {scanout::FitMode::None, {{{150, 50}, kBar}, {{165, 65}, kBlue}, {{475, 295}, kBlue}, {{485, 305}, kBar}}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(static_cast<int>(cs.fit));
        auto surface = makeSurface(640, 360);
        auto capture = window(surface, "fit target", cs.fit);
        ASSERT_TRUE(capture);
        ASSERT_TRUE(eventually([&] { return capture->isCapturing(); })) << capture->status();
        EXPECT_EQ(capture->status(), "'Fit Target' (capture_test_window), alpha opaque");
        for (const auto& [at, colour] : cs.pixels)
            EXPECT_TRUE(eventually([&] { return pixelIs(*surface, at.first, at.second, colour); }))
                << at.first << "," << at.second << ": " << text(pixel(*surface, at.first, at.second));
    }
}

TEST_F(WindowCaptureTest, AlphaOfAnArgbWindow) {
    // Premultiplied: alpha 0x80 over r 0x40, g 0x20, b 0x10.
    TestWindow target(server_->display(), {"--title", "Glass", "--argb", "--color", "80402010", "--size", "64x64"});
    {
        auto surface = makeSurface(64, 64);
        auto capture = window(surface, "Glass", scanout::FitMode::Stretch);
        ASSERT_TRUE(eventually([&] { return pixelIs(*surface, 32, 32, {0x10, 0x20, 0x40, 0x80}); }))
            << text(pixel(*surface, 32, 32));
        EXPECT_EQ(capture->status(), "'Glass' (capture_test_window), alpha kept");
    }
    {
        auto surface = makeSurface(64, 64);
        auto capture = window(surface, "Glass", scanout::FitMode::Stretch, scanout::AlphaMode::Opaque);
        ASSERT_TRUE(eventually([&] { return pixel(*surface, 32, 32).a == 0xFF; })) << text(pixel(*surface, 32, 32));
        EXPECT_EQ(capture->status(), "'Glass' (capture_test_window), alpha opaque");
    }
}

TEST_F(WindowCaptureTest, ResizeShowsTheNewSize) {
    TestWindow target(server_->display(), {"--title", "Growing", "--size", "320x240"});
    auto surface = makeSurface(640, 360);
    auto capture = window(surface, "Growing", scanout::FitMode::None);
    ASSERT_TRUE(eventually([&] { return pixelIs(*surface, 165, 65, kBlue); })) << text(pixel(*surface, 165, 65));
    ASSERT_TRUE(target.command("resize 160 120"));
    // Centred at 240..400 x 120..240 now.
    EXPECT_TRUE(eventually([&] { return pixelIs(*surface, 165, 65, kBar) && pixelIs(*surface, 245, 125, kBlue); }))
        << text(pixel(*surface, 165, 65));
    ASSERT_TRUE(target.command("resize 640 360"));
    EXPECT_TRUE(eventually([&] { return pixelIs(*surface, 2, 2, kBlue); })) << text(pixel(*surface, 2, 2));
}

TEST_F(WindowCaptureTest, CloseClearsAndANewMatchResumes) {
    auto surface = makeSurface(64, 64);
    auto capture = window(surface, "Comes And Goes", scanout::FitMode::Stretch);
    EXPECT_TRUE(eventually([&] { return capture->status() == "waiting for window: Comes And Goes"; }))
        << capture->status();
    {
        TestWindow first(server_->display(), {"--title", "Comes and Goes"});
        ASSERT_TRUE(eventually([&] { return pixelIs(*surface, 32, 32, kBlue); })) << text(pixel(*surface, 32, 32));
        first.command("unmap");
        first.command("map");
        EXPECT_TRUE(eventually([&] { return capture->isCapturing() && pixelIs(*surface, 32, 32, kBlue); }));
    }
    EXPECT_TRUE(eventually([&] { return pixelIs(*surface, 32, 32, kClear); }, 5s)) << text(pixel(*surface, 32, 32));
    EXPECT_TRUE(eventually([&] { return capture->status() == "waiting for window: Comes And Goes"; }))
        << capture->status();
    TestWindow second(server_->display(), {"--title", "comes and goes", "--color", "ff00ff00"});
    EXPECT_TRUE(eventually([&] { return pixelIs(*surface, 32, 32, {0, 0xFF, 0, 0xFF}); }))
        << text(pixel(*surface, 32, 32));
}

bool logged(const std::string& message) {
    for (const auto& entry : recentLogEntries(500))
        if (entry.message == message) return true;
    return false;
}

TEST_F(WindowCaptureTest, DisplayFollowsItsMonitor) {
    ASSERT_EQ(xrandr({"--setmonitor", "DP-0", "1920/508x1080/286+0+0", "screen"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "DP-1", "1280/338x720/190+1920+0", "none"}), 0);
    TestWindow inside(server_->display(), {"--title", "On DP-1", "--size", "1280x720", "--pos", "1920,0",
                                           "--color", "ffff0000"});
    auto surface = makeSurface(320, 180);
    scanout::DisplayCaptureSettings settings;
    settings.monitor = "dp-1";
    settings.cursor = false;
    settings.fps = 50;
    auto capture = createDisplayCapture(nullptr, surface, settings);
    ASSERT_TRUE(capture);
    const Bgra red{0, 0, 0xFF, 0xFF};
    ASSERT_TRUE(eventually([&] { return pixelIs(*surface, 160, 90, red); })) << text(pixel(*surface, 160, 90));
    EXPECT_EQ(capture->status(), "display 'DP-1' (DP-1, 1280x720)");

    ASSERT_EQ(xrandr({"--delmonitor", "DP-1"}), 0);
    EXPECT_TRUE(eventually([&] { return pixelIs(*surface, 160, 90, kClear); })) << text(pixel(*surface, 160, 90));
    EXPECT_TRUE(eventually([&] { return capture->status() == "waiting for display: dp-1"; })) << capture->status();
    EXPECT_TRUE(logged("Display capture: display disconnected, waiting for it: dp-1"));

    ASSERT_EQ(xrandr({"--setmonitor", "DP-1", "1280/338x720/190+1920+0", "none"}), 0);
    EXPECT_TRUE(eventually([&] { return pixelIs(*surface, 160, 90, red); })) << text(pixel(*surface, 160, 90));
    EXPECT_EQ(capture->status(), "display 'DP-1' (DP-1, 1280x720)");
}

TEST_F(WindowCaptureTest, PointerDrawnOnlyWhenAsked) {
    ASSERT_EQ(xrandr({"--setmonitor", "PTR", "1920/508x1080/286+0+0", "none"}), 0);
    TestWindow under(server_->display(), {"--title", "Under The Pointer", "--size", "200x200", "--pos", "0,0"});
    x11::Connection c(server_->display().c_str());
    xcb_warp_pointer(c.get(), XCB_NONE, x11::rootOf(c.get()), 0, 0, 0, 0, 100, 100);
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    // The pointer differs from the window around (100, 100) only when drawn.
    auto differing = [&](FrameSurface& s) {
        s.copyToField(0);
        auto out = test::convert(s, {scanout::PixelFormat::BGRA});
        int count = 0;
        for (int y = 60; y < 140; ++y)
            for (int x = 60; x < 140; ++x) {
                const std::uint8_t* p = out.bytes.data() + static_cast<std::size_t>(y) * out.view.stride + x * 4;
                if (Bgra{p[0], p[1], p[2], p[3]}.b != kBlue.b || p[1] != kBlue.g || p[2] != kBlue.r) ++count;
            }
        return count;
    };
    for (bool cursor : {true, false}) {
        SCOPED_TRACE(cursor);
        auto surface = makeSurface(1920, 1080);
        scanout::DisplayCaptureSettings settings;
        settings.monitor = "PTR";
        settings.fit = scanout::FitMode::None;
        settings.cursor = cursor;
        settings.fps = 50;
        auto capture = createDisplayCapture(nullptr, surface, settings);
        ASSERT_TRUE(eventually([&] { return pixelIs(*surface, 10, 10, kBlue); })) << text(pixel(*surface, 10, 10));
        if (cursor) EXPECT_TRUE(eventually([&] { return differing(*surface) > 10; }));
        else EXPECT_EQ(differing(*surface), 0);
    }
}

TEST(WindowCaptureNoDisplay, FactoriesSayWhyAndReturnNull) {
    const char* before = std::getenv("DISPLAY");
    const std::string saved = before ? before : "";
    ::unsetenv("DISPLAY");
    std::string error;
    std::shared_ptr<FrameSurface> surface = createFrameSurface(test::context(), 64, 64, false, &error);
    EXPECT_FALSE(createWindowCapture(nullptr, surface, {}));
    EXPECT_FALSE(createDisplayCapture(nullptr, surface, {}));
    EXPECT_TRUE(logged("Window capture is not supported on this display"));
    EXPECT_TRUE(logged("Display capture is not supported on this display"));
    EXPECT_TRUE(listDisplays().empty());
    if (before) ::setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
} // namespace qn::capture
