#include <gtest/gtest.h>

#include <atomic>

#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/capture/WindowPresenter.h>
#include <qn/channel/WindowOutputX11.h>
#include <qn/web/Log.h>

#include "ChannelPartsSupport.h"
#include "FakeOutputs.h"
#include "WindowTestSupport.h"

namespace qn::channel {
namespace {

using namespace qn::test;

int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message.find(text) != std::string::npos) ++n;
    return n;
}

// An input that waits for its source: the page-less channel runs on it.
class WaitingInput : public scanout::VideoInput {
public:
    std::string_view type() const override { return "ndi"; }
    bool start(scanout::InputVideoCallback, scanout::InputAudioCallback) override { return true; }
    void stop() override {}
    scanout::InputStatus status() const override {
        scanout::InputStatus status;
        status.state = scanout::InputWaiting;
        return status;
    }
};

OutputConfig windowConfig() {
    OutputConfig o;
    o.id = "w1";
    o.type = "window";
    o.window.x = 1280;
    o.window.movable = true;
    o.window.hideCursor = false;
    o.window.background = "#ff8000";
    return o;
}

ChannelConfig channelConfig(const std::string& id) {
    ChannelConfig config;
    config.id = id;
    config.name = "Test";
    config.source = "ndi";
    config.format = "custom";
    config.width = 640;
    config.height = 360;
    config.outputs = {windowConfig()};
    return config;
}

// The channel's "window" output as the application makes it: the family's
// own window, placed, changed live, dragged and removed through the channel.
TEST(WindowOutputChannel, ShowsFollowsKeepsTheDraggedPlaceAndRemovesTheWindow) {
    PrivateDisplay display("2560x720x24");
    if (!display.ok()) GTEST_SKIP() << "no X display";
    if (!have("xwininfo") || !have("xdotool")) GTEST_SKIP() << "needs xwininfo and xdotool";
    Screen screen;
    if (display.startHelper({"openbox", "--sm-disable"})) {
        ASSERT_TRUE(waitFor([&] { return screen.windowManagerRuns(); }));
        ASSERT_TRUE(screen.windowManagerManages());
    }
    auto gpu = capture::createCpuContext(2);
    ReplaceableParts parts;
    parts.inputFactory = [](const ChannelConfig&) { return std::make_unique<WaitingInput>(); };
    std::atomic<X11WindowOutput*> window{nullptr};
    parts.outputFactory = [&](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>& g) {
        auto output = makeOutput(o, g);
        if (auto* w = dynamic_cast<X11WindowOutput*>(output.get())) window.store(w);
        return output;
    };
    ChannelConfig config = channelConfig("win1");
    std::atomic<int> changes{0};
    Channel channel(config, gpu, false, 8091, parts.parts());
    channel.configChanged = [&] { changes.fetch_add(1); };
    ASSERT_TRUE(channel.start());
    ASSERT_TRUE(waitFor([&] { return window.load() && window.load()->windowId() != 0; }));
    const std::uint32_t id = window.load()->windowId();
    EXPECT_TRUE(waitFor([&] { return xwininfo(id) == Geometry{1280, 0, 640, 360, true}; }));
    // The page is transparent here: the background fills the window.
    EXPECT_TRUE(waitFor([&] { return screen.pixel(1280 + 320, 180) == std::array<int, 3>{0, 128, 255}; }));

    ChannelConfig changed = config;
    changed.outputs[0].window.x = 1600;
    changed.outputs[0].window.y = 100;
    changed.outputs[0].window.width = 320;
    changed.outputs[0].window.height = 180;
    changed.outputs[0].window.background = "#0000ff";
    channel.setConfig(changed);
    channel.addOutputs(changed);
    EXPECT_TRUE(waitFor([&] { return xwininfo(id) == Geometry{1600, 100, 320, 180, true}; }));
    EXPECT_TRUE(waitFor([&] { return screen.pixel(1600 + 160, 100 + 90) == std::array<int, 3>{255, 0, 0}; }));
    EXPECT_EQ(window.load()->windowId(), id) << "the same window";

    run({"xdotool", "mousemove", "1650", "150", "mousedown", "1", "mousemove", "1700", "200", "mousemove", "1750",
         "250", "mouseup", "1"});
    EXPECT_TRUE(waitFor([&] {
        const auto stored = channel.configCopy().outputs[0].window;
        return stored.x == 1700 && stored.y == 200;
    }));
    EXPECT_GE(changes.load(), 1);

    changed = channel.configCopy();
    changed.outputs[0].enabled = false;
    channel.addOutputs(changed);
    EXPECT_TRUE(waitFor([&] { return !screen.exists(id); })) << "the window goes with the output";
    channel.stop();
}

// A window output whose display stops serving it (another client holds the
// server) while it changes size costs the channel nothing: the other output
// keeps getting pictures, the window's pictures are dropped and counted, and
// it shows again once the display serves again.
TEST(WindowOutputChannel, AStalledWindowDropsItsOwnPicturesOnly) {
    PrivateDisplay display("1280x720x24");
    if (!display.ok()) GTEST_SKIP() << "no X display";
    Screen screen;
    auto gpu = capture::createCpuContext(2);
    ReplaceableParts parts;
    parts.inputFactory = [](const ChannelConfig&) { return std::make_unique<WaitingInput>(); };
    std::atomic<FakeOutput*> other{nullptr};
    parts.outputFactory = [&](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>& g)
        -> std::unique_ptr<scanout::VideoOutput> {
        if (o.type != "ndi") return makeOutput(o, g);
        auto fake = std::make_unique<FakeOutput>();
        other.store(fake.get());
        return fake;
    };
    ChannelConfig config = channelConfig("win4");
    config.outputs[0].window.x = 0;
    OutputConfig ndi;
    ndi.id = "n1";
    config.outputs.push_back(ndi);
    Channel channel(config, gpu, false, 8091, parts.parts());
    ASSERT_TRUE(channel.start());
    auto window = [&] { return channel.outputStatuses().at(0).second; };
    ASSERT_TRUE(waitFor([&] { return window().framesOut > 0; }));
    ASSERT_TRUE(other.load());

    xcb_grab_server(screen.connection());
    std::free(xcb_get_input_focus_reply(screen.connection(), xcb_get_input_focus(screen.connection()), nullptr));
    ChannelConfig changed = config;
    changed.outputs[0].window.width = 1280;
    changed.outputs[0].window.height = 720;
    channel.setConfig(changed);
    channel.addOutputs(changed);
    const std::size_t framesBefore = other.load()->frameCount();
    const std::int64_t droppedBefore = window().framesDropped;
    const bool ticked = waitFor([&] { return other.load()->frameCount() >= framesBefore + 25; });
    const std::int64_t droppedWhileHeld = window().framesDropped - droppedBefore;
    xcb_ungrab_server(screen.connection());
    xcb_flush(screen.connection());

    EXPECT_TRUE(ticked) << "the other output got no pictures while the window's display was held";
    EXPECT_GE(droppedWhileHeld, 20);
    // The transparent program over the orange background, at the new size.
    EXPECT_TRUE(waitFor([&] { return screen.pixel(1000, 600) == std::array<int, 3>{0, 128, 255}; }))
        << "the window shows again";
    EXPECT_EQ(window().state, scanout::OutputRunning);
    channel.stop();
}

// A native view handed over as a presenter shows the program picture on
// every tick, and a replaced map stops the old one.
TEST(WindowOutputChannel, PresentersShowTheProgram) {
    PrivateDisplay display("1280x720x24");
    if (!display.ok()) GTEST_SKIP() << "no X display";
    Screen screen;
    xcb_connection_t* c = screen.connection();
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t view = xcb_generate_id(c);
    const std::uint32_t values[] = {0x00ffffffu, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, view, root->root, 100, 100, 320, 180, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      root->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, view);
    xcb_flush(c);

    auto gpu = capture::createCpuContext(2);
    ReplaceableParts parts;
    parts.inputFactory = [](const ChannelConfig&) { return std::make_unique<WaitingInput>(); };
    ChannelConfig config = channelConfig("win3");
    config.outputs.clear();
    Channel channel(config, gpu, false, 8091, parts.parts());
    ASSERT_TRUE(channel.start());
    std::string error;
    auto presenter = capture::createWindowPresenter(gpu, view, &error);
    ASSERT_TRUE(presenter) << error;
    presenter->setGeometry(320, 180, 0, 0, 320, 180);
    presenter->setBackground(0.0f, 1.0f, 0.0f, false); // the transparent program over green
    channel.setPresenters({{"program", presenter}});
    EXPECT_TRUE(waitFor([&] { return screen.pixel(100 + 160, 100 + 90) == std::array<int, 3>{0, 255, 0}; }));

    channel.setPresenters({});
    presenter->setBackground(0.0f, 0.0f, 1.0f, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(screen.pixel(100 + 160, 100 + 90), (std::array<int, 3>{0, 255, 0})) << "no longer presented";
    channel.stop();
}

// Without a display the output reports "cannot create the window" and the
// channel tries again every 10 seconds.
TEST(WindowOutputChannel, WithoutADisplayTheOutputIsRetried) {
    const char* shared = std::getenv("DISPLAY");
    const std::string saved = shared ? shared : "";
    unsetenv("DISPLAY");
    ManualTime time;
    ReplaceableParts parts;
    parts.timeSource = &time;
    parts.inputFactory = [](const ChannelConfig&) { return std::make_unique<WaitingInput>(); };
    ChannelConfig config = channelConfig("win2");
    {
        Channel channel(config, capture::createCpuContext(1), false, 8091, parts.parts());
        ASSERT_TRUE(channel.start());
        EXPECT_TRUE(waitFor([&] { return logCount("[win2] retrying output w1") >= 2; }));
        auto statuses = channel.outputStatuses();
        ASSERT_EQ(statuses.size(), 1u);
        EXPECT_EQ(statuses[0].second.state, scanout::OutputError);
        EXPECT_EQ(statuses[0].second.message, "cannot create the window");
    }
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
}

} // namespace
} // namespace qn::channel
