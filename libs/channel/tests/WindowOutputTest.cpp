#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/channel/WindowOutputX11.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Log.h>

#include "WindowTestSupport.h"

namespace qn::channel {
namespace {

using namespace qn::test;

scanout::VideoMode mode720() {
    scanout::VideoMode mode;
    mode.width = 1280;
    mode.height = 720;
    return mode;
}

// A wide screen with a window manager; the output goes on its right half.
class WindowOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display_.ok()) GTEST_SKIP() << "no X display";
        if (!have("xwininfo")) GTEST_SKIP() << "xwininfo is not installed";
        screen_ = std::make_unique<Screen>();
        if (display_.startHelper({"openbox", "--sm-disable"})) {
            ASSERT_TRUE(waitFor([&] { return screen_->windowManagerRuns(); })) << "openbox did not start";
            ASSERT_TRUE(screen_->windowManagerManages()) << "openbox does not show windows";
        }
        surface_ = capture::createFrameSurface(gpu_, 1280, 720, true);
        ASSERT_TRUE(surface_);
        surface_->clear(); // transparent: the background shows everywhere
    }
    std::unique_ptr<X11WindowOutput> make(WindowOutput::Options options) {
        return std::make_unique<X11WindowOutput>(std::move(options), gpu_);
    }
    // Presents until the screen pixel has the colour.
    bool shows(X11WindowOutput& output, int x, int y, std::array<int, 3> bgr) {
        return waitFor([&] {
            output.present(*surface_, -1);
            return screen_->pixel(x, y) == bgr;
        });
    }

    qn::test::PrivateDisplay display_{"2560x720x24"};
    std::unique_ptr<Screen> screen_;
    std::shared_ptr<capture::GpuContext> gpu_ = capture::createCpuContext(2);
    std::unique_ptr<capture::FrameSurface> surface_;
};

TEST_F(WindowOutputTest, ShowsTheBackgroundAtItsPlaceAndFollowsNewOptions) {
    WindowOutput::Options options;
    options.x = 1280;
    options.background = "#ff8000";
    auto output = make(options);
    ASSERT_TRUE(output->start(mode720()));
    EXPECT_EQ(output->status().state, scanout::OutputRunning);
    const std::uint32_t id = output->windowId();
    ASSERT_NE(id, 0u);
    // Width and height 0: the mode's.
    const Geometry placed{1280, 0, 1280, 720, true};
    EXPECT_TRUE(waitFor([&] { return xwininfo(id) == placed; })) << xwininfo(id).x << "," << xwininfo(id).width;
    EXPECT_TRUE(shows(*output, 1280 + 640, 360, {0, 128, 255}));
    EXPECT_TRUE(shows(*output, 2559, 719, {0, 128, 255}));
    EXPECT_GT(output->status().framesOut, 0);

    const std::string props = run({"xprop", "-id", std::to_string(id)});
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"VarnelStagewellOutput\", \"VarnelStagewellOutput\""),
              std::string::npos)
        << props;
    EXPECT_NE(props.find("\"Varnel Stagewell output\""), std::string::npos);
    EXPECT_NE(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos);
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << "topmost";
    EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0, 0x0, 0x0"), std::string::npos);
    EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos);
    EXPECT_NE(props.find("program specified maximum size: 1280 by 720"), std::string::npos);

    // A live change moves and resizes the same window and recolours it.
    options.x = 1600;
    options.y = 100;
    options.width = 640;
    options.height = 360;
    options.background = "#0000ff";
    output->setOptions(options);
    const Geometry moved{1600, 100, 640, 360, true};
    EXPECT_TRUE(waitFor([&] { return xwininfo(id) == moved; }));
    EXPECT_EQ(output->windowId(), id);
    EXPECT_TRUE(shows(*output, 1600 + 320, 100 + 180, {255, 0, 0}));
    if (screen_->windowManagerRuns()) {
        options.topmost = false;
        output->setOptions(options);
        EXPECT_TRUE(waitFor([&] {
            return run({"xprop", "-id", std::to_string(id), "_NET_WM_STATE"}).find("_NET_WM_STATE_ABOVE") ==
                   std::string::npos;
        })) << "out of the topmost band";
    }

    // Colours that are not "#RRGGBB" are black.
    options.background = "#f80";
    output->setOptions(options);
    EXPECT_TRUE(shows(*output, 1600 + 320, 100 + 180, {0, 0, 0}));

    output->stop();
    EXPECT_EQ(output->status().state, scanout::OutputStopped);
    EXPECT_FALSE(screen_->exists(id)) << "stop removes the window";
    const auto counted = output->status().framesOut + output->status().framesDropped;
    EXPECT_FALSE(output->present(*surface_, -1));
    EXPECT_EQ(output->status().framesOut + output->status().framesDropped, counted) << "a stopped output counts nothing";
}

TEST_F(WindowOutputTest, DraggedByTheMouseReportsTheNewPlaceOnce) {
    if (!have("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    WindowOutput::Options options;
    options.x = 1280;
    options.width = 640;
    options.height = 360;
    options.movable = true;
    options.hideCursor = false;
    auto output = make(options);
    std::mutex mutex;
    std::vector<std::pair<int, int>> moves;
    output->onMoved = [&](std::int32_t x, std::int32_t y) {
        std::lock_guard lock(mutex);
        moves.emplace_back(x, y);
    };
    ASSERT_TRUE(output->start(mode720()));
    const std::uint32_t id = output->windowId();
    ASSERT_TRUE(waitFor([&] { return xwininfo(id) == Geometry{1280, 0, 640, 360, true}; }));

    run({"xdotool", "mousemove", "1400", "100", "mousedown", "1", "mousemove", "1450", "150", "mousemove", "1500",
         "300", "mouseup", "1"});
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard lock(mutex);
        return !moves.empty();
    }));
    EXPECT_TRUE(waitFor([&] { return xwininfo(id) == Geometry{1380, 200, 640, 360, true}; }));
    EXPECT_EQ(output->options().x, 1380);
    EXPECT_EQ(output->options().y, 200);

    // A click without a move reports nothing.
    run({"xdotool", "mousemove", "1500", "300", "mousedown", "1", "mouseup", "1"});
    // The window thread handled the click once a later placement came through.
    output->setOptions(output->options());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::lock_guard lock(mutex);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], std::make_pair(1380, 200));
}

TEST_F(WindowOutputTest, CloseAndMinimiseRequestsLeaveTheWindow) {
    if (!have("xdotool") || !screen_->windowManagerRuns()) GTEST_SKIP() << "needs xdotool and openbox";
    WindowOutput::Options options;
    options.x = 1280;
    auto output = make(options);
    ASSERT_TRUE(output->start(mode720()));
    const std::uint32_t id = output->windowId();
    ASSERT_TRUE(waitFor([&] { return xwininfo(id).viewable; }))
        << run({"xwininfo", "-id", std::to_string(id)});

    // Watch the window being unmapped by the minimise and mapped again.
    xcb_connection_t* c = screen_->connection();
    const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(c, id, XCB_CW_EVENT_MASK, mask);
    xcb_flush(c);
    screen_->askToClose(id);
    run({"xdotool", "windowminimize", std::to_string(id)});
    bool unmapped = false, mappedAgain = false;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!mappedAgain && Clock::now() < deadline) {
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (!event) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        const auto type = event->response_type & 0x7f;
        if (type == XCB_UNMAP_NOTIFY) unmapped = true;
        if (type == XCB_MAP_NOTIFY && unmapped) mappedAgain = true;
        std::free(event);
    }
    EXPECT_TRUE(unmapped) << "the window manager did not minimise the window";
    EXPECT_TRUE(mappedAgain);
    EXPECT_TRUE(waitFor([&] { return xwininfo(id).viewable; }));
    EXPECT_TRUE(screen_->exists(id));
    EXPECT_EQ(output->status().state, scanout::OutputRunning);
}

int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(2000))
        if (entry.message == text) ++n;
    return n;
}

// Without a display the output fails as the channel expects, a retry that
// fails alike logs nothing new, and a later start (the channel's retry)
// brings the window.
TEST_F(WindowOutputTest, WithoutADisplayTheWindowCannotBeMade) {
    const std::string name = display_.name();
    const int before = logCount("Window output: cannot create the window");
    unsetenv("DISPLAY");
    auto output = make({});
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(output->start(mode720()));
        EXPECT_EQ(output->status().state, scanout::OutputError);
        EXPECT_EQ(output->status().message, "cannot create the window");
        output->stop();
        EXPECT_EQ(output->status().state, scanout::OutputError) << "an error stays";
    }
    EXPECT_EQ(logCount("Window output: cannot create the window"), before + 1);

    setenv("DISPLAY", name.c_str(), 1);
    EXPECT_TRUE(output->start(mode720()));
    EXPECT_EQ(output->status().state, scanout::OutputRunning);
    EXPECT_NE(output->windowId(), 0u);
}

TEST(WindowOutputBackground, ReadsOnlyHashAndSixHexDigits) {
    struct Case {
        const char* text;
        float r, g, b;
    };
    const Case cases[] = {
        {"#ff8000", 1.0f, 128.0f / 255.0f, 0.0f}, {"#FF8000", 1.0f, 128.0f / 255.0f, 0.0f},
        {"#f80", 0, 0, 0}, {"ff8000", 0, 0, 0}, {"#gg0000", 0, 0, 0}, {"#ff80000", 0, 0, 0}, {"", 0, 0, 0},
    };
    for (const auto& c : cases) {
        float rgb[3] = {-1, -1, -1};
        backgroundColour(c.text, rgb);
        EXPECT_FLOAT_EQ(rgb[0], c.r) << c.text;
        EXPECT_FLOAT_EQ(rgb[1], c.g) << c.text;
        EXPECT_FLOAT_EQ(rgb[2], c.b) << c.text;
    }
}

} // namespace
} // namespace qn::channel
