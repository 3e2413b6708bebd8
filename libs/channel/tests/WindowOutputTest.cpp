#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/channel/WindowOutputX11.h>
#include <qn/scanout/VideoMode.h>

#include "../../capture/tests/PrivateDisplay.h"

namespace qn::channel {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a program to its end; its standard output.
std::string run(std::vector<std::string> args, int* exitCode = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    if (exitCode) *exitCode = rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

bool have(const char* program) {
    int code = -1;
    run({"sh", "-c", std::string("command -v ") + program}, &code);
    return code == 0;
}

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
    bool operator==(const Geometry&) const = default;
};

int field(const std::string& text, const std::string& name) {
    const auto at = text.find(name);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

// Where xwininfo sees the window.
Geometry xwininfo(std::uint32_t window) {
    const std::string out = run({"xwininfo", "-id", std::to_string(window)});
    Geometry g;
    g.x = field(out, "Absolute upper-left X:");
    g.y = field(out, "Absolute upper-left Y:");
    g.width = field(out, "Width:");
    g.height = field(out, "Height:");
    g.viewable = out.find("Map State: IsViewable") != std::string::npos;
    return g;
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

class Screen {
public:
    Screen() : c_(xcb_connect(nullptr, nullptr)), root_(xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root) {}
    ~Screen() { xcb_disconnect(c_); }
    xcb_connection_t* connection() { return c_; }

    // Blue, green, red of one screen pixel.
    std::array<int, 3> pixel(int x, int y) {
        std::array<int, 3> out{-1, -1, -1};
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                              static_cast<std::int16_t>(y), 1, 1, ~0u),
            nullptr);
        if (!reply) return out;
        const std::uint8_t* data = xcb_get_image_data(reply);
        out = {data[0], data[1], data[2]};
        std::free(reply);
        return out;
    }
    bool exists(std::uint32_t window) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool found = reply != nullptr;
        std::free(reply);
        return found;
    }
    bool windowManagerRuns() {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof(name) - 1, name), nullptr);
        if (!atom) return false;
        auto* prop = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, root_, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool found = prop && xcb_get_property_value_length(prop) == 4;
        std::free(prop);
        std::free(atom);
        return found;
    }
    // Openbox announces itself before it takes windows: it runs once a
    // probe window is shown through it.
    bool windowManagerManages() {
        const xcb_window_t probe = xcb_generate_id(c_);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        bool viewable = false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!viewable && Clock::now() < deadline) {
            xcb_map_window(c_, probe);
            auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, probe), nullptr);
            viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(reply);
            if (!viewable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        xcb_destroy_window(c_, probe);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return viewable;
    }
    // A close request as a window manager sends it.
    void askToClose(std::uint32_t window) {
        auto atom = [&](const char* name) {
            auto* reply = xcb_intern_atom_reply(
                c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = reply->atom;
            std::free(reply);
            return a;
        };
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
};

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

// Without a display the output fails as the channel expects, and a later
// start (the channel's retry) brings the window.
TEST_F(WindowOutputTest, WithoutADisplayTheWindowCannotBeMade) {
    const std::string name = display_.name();
    unsetenv("DISPLAY");
    auto output = make({});
    EXPECT_FALSE(output->start(mode720()));
    EXPECT_EQ(output->status().state, scanout::OutputError);
    EXPECT_EQ(output->status().message, "cannot create the window");
    output->stop();
    EXPECT_EQ(output->status().state, scanout::OutputError) << "an error stays";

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
