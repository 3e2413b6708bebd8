#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <filesystem>
#include <fstream>

#include <sched.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <qn/capture/WindowPresenter.h>
#include <qn/web/Log.h>

#include "Kernels.h"
#include "PrivateDisplay.h"
#include "TestPictures.h"
#include "linux/XcbWindowPresenter.h"

namespace qn::capture {
namespace {

using namespace test;

int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message.find(text) != std::string::npos) ++n;
    return n;
}

// A plain window of the test's own, placed exactly (no window manager
// moves it), with a colour of its own until something is drawn.
class TestWindow {
public:
    TestWindow(int x, int y, int width, int height) : width_(width), height_(height) {
        connection_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        id_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {0x00ff00ffu, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, id_, screen_->root, static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, id_);
        sync();
        x_ = x;
        y_ = y;
    }
    ~TestWindow() { xcb_disconnect(connection_); }

    xcb_window_t id() const { return id_; }
    void destroy() {
        xcb_destroy_window(connection_, id_);
        sync();
    }
    void resize(int width, int height) {
        const std::uint32_t values[] = {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
        xcb_configure_window(connection_, id_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        sync();
        width_ = width;
        height_ = height;
    }
    void sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }
    // While the server is grabbed it serves this window's connection alone:
    // every other client, the presenter too, is stalled.
    void grabServer() {
        xcb_grab_server(connection_);
        sync();
    }
    void ungrabServer() {
        xcb_ungrab_server(connection_);
        sync();
    }

    // The screen where the window is: blue, green, red per pixel.
    std::vector<std::uint8_t> screen() {
        std::vector<std::uint8_t> out;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(x_),
                          static_cast<std::int16_t>(y_), static_cast<std::uint16_t>(width_),
                          static_cast<std::uint16_t>(height_), ~0u),
            nullptr);
        if (!reply) return out;
        const std::uint8_t* data = xcb_get_image_data(reply);
        const int length = xcb_get_image_data_length(reply);
        for (int i = 0; i + 3 < length; i += 4) out.insert(out.end(), data + i, data + i + 3);
        std::free(reply);
        return out;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t id_ = 0;
    int x_ = 0, y_ = 0, width_, height_;
};

// What the display kernel makes of the surface, blue, green, red per pixel.
std::vector<std::uint8_t> expected(const std::vector<std::uint8_t>& src, int sw, int sh, const DisplayParams& p) {
    std::vector<std::uint8_t> win(static_cast<std::size_t>(p.width) * p.height * 4);
    ResampleScratch scratch;
    displayPicture({src.data(), sw, sh, static_cast<std::size_t>(sw) * 4}, p, win.data(),
                   static_cast<std::size_t>(p.width) * 4, scratch, nullptr);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < win.size(); i += 4) out.insert(out.end(), win.begin() + i, win.begin() + i + 3);
    return out;
}

// A picture that shows where each pixel came from: a gradient, a transparent
// band and a frame.
std::vector<std::uint8_t> pattern(int width, int height) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool edge = x < 8 || y < 8 || x >= width - 8 || y >= height - 8;
            const bool clear = y > height / 3 && y < height / 2;
            p[0] = edge ? 255 : static_cast<std::uint8_t>(x * 255 / width);
            p[1] = edge ? 255 : static_cast<std::uint8_t>(y * 255 / height);
            p[2] = edge ? 255 : 90;
            p[3] = 255;
            if (clear && !edge) p[0] = p[1] = p[2] = p[3] = 0;
        }
    return px;
}

// Presents until the screen shows what the kernel computes; the screen's last
// read when it never does.
bool showsOnScreen(WindowPresenter& presenter, FrameSurface& surface, TestWindow& window,
                   const std::vector<std::uint8_t>& want, std::string& where) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::uint8_t> got;
    while (std::chrono::steady_clock::now() < deadline) {
        presenter.present(surface, -1);
        window.sync();
        got = window.screen();
        if (got == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    where = "sizes differ";
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        if (got[i] != want[i]) {
            where = fmt::format("byte {} (pixel {}): screen {} kernel {}", i, i / 3, got[i], want[i]);
            break;
        }
    return false;
}

class WindowPresenterTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!display_.ok()) GTEST_SKIP() << "no X display";
    }
    std::shared_ptr<WindowPresenter> make(xcb_window_t window) {
        std::string error;
        auto presenter = createXcbWindowPresenter(context(), window, GetParam(), &error);
        EXPECT_TRUE(presenter) << error;
        return presenter;
    }

    qn::test::PrivateDisplay display_;
};

// A 1920x1080 picture in an 800x800 area: 800x450 at (0, 175), black bars
// with the checkerboard, then the same area seen from x = 100 on.
TEST_P(WindowPresenterTest, FitsCropsAndFillsAsTheKernel) {
    const auto src = pattern(1920, 1080);
    auto s = surface(1920, 1080);
    ASSERT_TRUE(s->writePixels(src.data(), 1920, 1080, 1920 * 4));
    TestWindow window(10, 20, 800, 800);
    auto presenter = make(window.id());
    ASSERT_TRUE(presenter);
    presenter->setGeometry(800, 800, 0, 0, 800, 800);

    DisplayParams p;
    p.width = 800;
    p.height = 800;
    p.picX = 0;
    p.picY = 175;
    p.picWidth = 800;
    p.picHeight = 450;
    p.checker = true;
    auto want = expected(src, 1920, 1080, p);
    EXPECT_EQ(want[3 * (800 * 100 + 400)], 0) << "a bar above the picture is black";
    std::string where;
    EXPECT_TRUE(showsOnScreen(*presenter, *s, window, want, where)) << where;

    // The window now covers the area from x = 100 on, over an orange background.
    TestWindow cropped(10, 20, 700, 800);
    auto second = make(cropped.id());
    ASSERT_TRUE(second);
    second->setGeometry(800, 800, 100, 0, 700, 800);
    second->setBackground(1.0f, 128.0f / 255.0f, 0.0f, false);
    p.width = 700;
    p.cropX = 100;
    p.checker = false;
    p.background[0] = 1.0f;
    p.background[1] = 128.0f / 255.0f;
    p.background[2] = 0.0f;
    want = expected(src, 1920, 1080, p);
    EXPECT_TRUE(showsOnScreen(*second, *s, cropped, want, where)) << where;
}

// A new window size makes a new picture of that size.
TEST_P(WindowPresenterTest, FollowsANewWindowSize) {
    const auto src = pattern(640, 360);
    auto s = surface(640, 360);
    ASSERT_TRUE(s->writePixels(src.data(), 640, 360, 640 * 4));
    TestWindow small(0, 0, 320, 180);
    auto presenter = make(small.id());
    ASSERT_TRUE(presenter);
    presenter->setGeometry(320, 180, 0, 0, 320, 180);
    DisplayParams p;
    p.width = 320;
    p.height = 180;
    p.picWidth = 320;
    p.picHeight = 180;
    p.checker = true;
    std::string where;
    EXPECT_TRUE(showsOnScreen(*presenter, *s, small, expected(src, 640, 360, p), where)) << where;

    small.resize(960, 540);
    presenter->setGeometry(960, 540, 0, 0, 960, 540);
    p.width = p.picWidth = 960;
    p.height = p.picHeight = 540;
    EXPECT_TRUE(showsOnScreen(*presenter, *s, small, expected(src, 640, 360, p), where)) << where;
}

TEST_P(WindowPresenterTest, RefusesWhatItCannotShow) {
    auto s = surface(64, 32);
    s->clear();
    TestWindow window(0, 0, 64, 64);
    auto presenter = make(window.id());
    ASSERT_TRUE(presenter);

    presenter->setGeometry(64, 64, 0, 0, 1, 500);
    EXPECT_FALSE(presenter->present(*s, -1)) << "a window of 1 x 500";
    presenter->setGeometry(1, 64, 0, 0, 64, 64);
    EXPECT_FALSE(presenter->present(*s, -1)) << "an area of 1 x 64";
    // Sizes from outside never make a picture of gigabytes; said once.
    const int before = logCount("is larger than 16384 and is not drawn");
    presenter->setGeometry(64, 64, 0, 0, 16385, 64);
    EXPECT_FALSE(presenter->present(*s, -1));
    presenter->setGeometry(64, 64, 0, 0, 64, 16385);
    EXPECT_FALSE(presenter->present(*s, -1));
    EXPECT_EQ(logCount("is larger than 16384 and is not drawn") - before, 1);

    presenter->setGeometry(64, 64, 0, 0, 64, 64);
    EXPECT_TRUE(presenter->setVisible(false)) << "the previous value";
    EXPECT_FALSE(presenter->present(*s, -1));
    EXPECT_FALSE(presenter->setVisible(true));
}

// A window destroyed by its owner meanwhile: presenting fails, and the X
// error does not end the process.
TEST_P(WindowPresenterTest, ADestroyedWindowFailsToPresent) {
    auto s = surface(64, 32);
    s->clear();
    TestWindow window(0, 0, 64, 64);
    auto presenter = make(window.id());
    ASSERT_TRUE(presenter);
    presenter->setGeometry(64, 64, 0, 0, 64, 64);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool shown = false;
    while (!shown && std::chrono::steady_clock::now() < deadline) shown = presenter->present(*s, -1);
    ASSERT_TRUE(shown);

    const int before = logCount("Monitor window: Present failed 0x00000009");
    window.destroy();
    // A present may still go out before the display answers; after that
    // every present fails (a busy drop alone never lasts ten presents).
    int falseInARow = 0;
    for (int i = 0; i < 300 && falseInARow < 10; ++i) {
        falseInARow = presenter->present(*s, -1) ? 0 : falseInARow + 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(falseInARow, 10);
    int shownAfter = 0;
    for (int i = 0; i < 5; ++i) {
        shownAfter += presenter->present(*s, -1) ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(shownAfter, 0);
    EXPECT_EQ(logCount("Monitor window: Present failed 0x00000009") - before, 1) << "BadDrawable, logged once";
}

// A display that stops serving the presenter (another client holds the
// server) never holds the caller: every present returns at once, the pictures
// that come while the presenter is stuck are dropped and said so, and once
// the display serves again the newest picture shows.
TEST_P(WindowPresenterTest, AStalledDisplayDropsPicturesButNeverHoldsTheCaller) {
    const auto first = pattern(320, 180);
    auto last = first;
    for (std::size_t i = 0; i < last.size(); i += 4)
        if (last[i + 3] == 255) last[i + 2] = 200;
    auto s = surface(320, 180);
    ASSERT_TRUE(s->writePixels(first.data(), 320, 180, 320 * 4));
    TestWindow window(0, 0, 320, 180);
    auto presenter = make(window.id());
    ASSERT_TRUE(presenter);
    presenter->setGeometry(320, 180, 0, 0, 320, 180);
    DisplayParams p;
    p.width = p.picWidth = 320;
    p.height = p.picHeight = 180;
    p.checker = true;
    std::string where;
    ASSERT_TRUE(showsOnScreen(*presenter, *s, window, expected(first, 320, 180, p), where)) << where;

    // A new size needs new memory on the server's side, then a put of the
    // whole window: both wait for the server.
    window.grabServer();
    window.resize(640, 360);
    presenter->setGeometry(640, 360, 0, 0, 640, 360);
    constexpr int kTicks = 25;
    std::atomic<int> dropped{0};
    auto ticks = std::async(std::launch::async, [&] {
        for (int i = 0; i < kTicks; ++i) {
            const auto& picture = i + 1 == kTicks ? last : first;
            s->writePixels(picture.data(), 320, 180, 320 * 4);
            if (!presenter->present(*s, -1)) dropped.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool wentOn = ticks.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    window.ungrabServer();
    ticks.wait();
    EXPECT_TRUE(wentOn) << "present waited for the stalled display";
    // The presenter took the first picture and stalls on it; every later
    // one is dropped.
    EXPECT_GE(dropped.load(), kTicks - 1);

    p.width = p.picWidth = 640;
    p.height = p.picHeight = 360;
    EXPECT_TRUE(showsOnScreen(*presenter, *s, window, expected(last, 320, 180, p), where)) << where;
}

INSTANTIATE_TEST_SUITE_P(Put, WindowPresenterTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "SharedMemory" : "Plain"; });

// The presenter's thread yields to the channel: normal class, lower
// priority, also when it is made by a real-time render thread.
TEST(WindowPresenter, ItsThreadYieldsToTheRenderThread) {
    qn::test::PrivateDisplay display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    TestWindow window(0, 0, 16, 16);
    std::shared_ptr<WindowPresenter> presenter;
    bool realTime = false;
    std::thread maker([&] {
        sched_param param{};
        param.sched_priority = sched_get_priority_min(SCHED_FIFO);
        realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
        presenter = createWindowPresenter(context(), window.id());
    });
    maker.join();
    ASSERT_TRUE(presenter);
    pid_t thread = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread == 0 && std::chrono::steady_clock::now() < deadline) {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == kPresenterThreadName && getpriority(PRIO_PROCESS, std::stoi(task.path().filename())) > 0)
                thread = std::stoi(task.path().filename());
        }
        if (thread == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(thread, 0) << "no presenter thread at a lower priority";
    EXPECT_EQ(sched_getscheduler(thread), SCHED_OTHER) << (realTime ? "made by a real-time thread" : "");
}

TEST(WindowPresenter, CountsChanges) {
    qn::test::PrivateDisplay display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    TestWindow window(0, 0, 16, 16);
    std::string error;
    auto presenter = createWindowPresenter(context(), window.id(), &error);
    ASSERT_TRUE(presenter) << error;
    EXPECT_EQ(presenter->changeCount(), 1u);
    EXPECT_TRUE(presenter->isVisible());
    presenter->setGeometry(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(presenter->changeCount(), 1u) << "the stored values";
    presenter->setGeometry(16, 16, 0, 0, 16, 16);
    EXPECT_EQ(presenter->changeCount(), 2u);
    presenter->setBackground(0, 0, 0, true);
    EXPECT_EQ(presenter->changeCount(), 3u) << "the same colour still counts";
    presenter->setVisible(true);
    EXPECT_EQ(presenter->changeCount(), 3u);
    presenter->setVisible(false);
    EXPECT_EQ(presenter->changeCount(), 4u);
}

TEST(WindowPresenter, NeedsAContextAndAWindow) {
    qn::test::PrivateDisplay display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    std::string error;
    EXPECT_FALSE(createWindowPresenter(context(), 0, &error));
    EXPECT_EQ(error, "no GPU or window");
    TestWindow window(0, 0, 16, 16);
    error.clear();
    EXPECT_FALSE(createWindowPresenter(nullptr, window.id(), &error));
    EXPECT_EQ(error, "no GPU or window");
    error.clear();
    window.destroy();
    EXPECT_FALSE(createWindowPresenter(context(), window.id(), &error)) << "a window the display does not know";
    EXPECT_EQ(error, "no GPU or window");
}

} // namespace
} // namespace qn::capture
