// The native views over the real control window: Debian's chromium showing
// the control UI of an application on loopback, each test on an X server of
// its own, with and without a window manager.
#include "lumoranative/ControlWindow.h"
#include "lumoranative/NativeViews.h"

#include <qn/browser/UiThread.h>

#include "AppEngine.h"
#include "AppTestSupport.h"
#include "PrivateDisplay.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumoranative::cefhost {

struct ControlWindowProbe {
    static bool attached(const ControlWindow& w) { return !w.controlSession_.empty(); }
    static void call(ControlWindow& w, const std::string& method, qn::web::Json params,
                     std::function<void(const qn::web::Json&)> done) {
        w.engine_->call(method, std::move(params), w.controlSession_, std::move(done));
    }
};

namespace {

using qn::web::Json;

template <typename F>
bool spin(F&& condition, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

// The value of an expression on the control UI page (null: no answer).
Json evaluate(ControlWindow& window, const std::string& expression) {
    auto answer = std::make_shared<std::optional<Json>>();
    ControlWindowProbe::call(window, "Runtime.evaluate", Json{{"expression", expression}, {"returnByValue", Json(true)}},
                             [answer](const Json& a) { *answer = a; });
    spin([&] { return answer->has_value(); }, 10000);
    return answer->value_or(Json()).get("result").get("result").get("value");
}

bool holds(ControlWindow& window, const std::string& condition) { return evaluate(window, condition).asBool(false); }

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Box& b) {
    return out << b.width << "x" << b.height << "+" << b.x << "+" << b.y;
}

// The test's own look at the X server.
class Screen {
public:
    Screen() : c_(xcb_connect(nullptr, nullptr)) {}
    ~Screen() { xcb_disconnect(c_); }

    // Within its parent; none when the window is gone.
    std::optional<Box> geometry(xcb_window_t w) {
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (!g) return std::nullopt;
        const Box b{g->x, g->y, g->width, g->height};
        std::free(g);
        return b;
    }
    bool mapped(xcb_window_t w) {
        auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr);
        const bool out = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        return out;
    }
    xcb_window_t parent(xcb_window_t w) {
        auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
        const xcb_window_t out = t ? t->parent : 0;
        std::free(t);
        return out;
    }
    // Where a colour shows first in the window, row by row.
    std::optional<std::pair<int, int>> find(xcb_window_t w, std::uint32_t rgb) {
        const auto g = geometry(w);
        if (!g) return std::nullopt;
        auto* image = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<std::uint16_t>(g->width),
                              static_cast<std::uint16_t>(g->height), ~0u),
            nullptr);
        if (!image) return std::nullopt;
        std::optional<std::pair<int, int>> out;
        const std::uint8_t* d = xcb_get_image_data(image);
        for (int y = 0; y < g->height && !out; ++y)
            for (int x = 0; x < g->width; ++x) {
                const std::uint8_t* p = d + 4 * (static_cast<std::size_t>(y) * g->width + x);
                if ((std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]) == rgb) {
                    out.emplace(x, y);
                    break;
                }
            }
        std::free(image);
        return out;
    }

private:
    xcb_connection_t* c_;
};

int run(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += "'" + a + "' ";
    const int status = std::system((line + ">/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A marker the test puts over the page at a known place of its viewport:
// where it shows in the X window is where the viewport really lies.
constexpr int markerX = 40, markerY = 20;
constexpr std::uint32_t markerColour = 0xff00ff;
constexpr const char* marker =
    "(() => { let m = document.getElementById('test-marker'); if (!m) { m = document.createElement('div');"
    " m.id = 'test-marker'; m.style.cssText = 'position:fixed;left:40px;top:20px;width:12px;height:12px;"
    "background:rgb(255,0,255);z-index:2147483647'; document.body.append(m); } return true; })()";

// The visible part of the card's program screen, as the page measures it,
// in viewport device pixels.
constexpr const char* programArea =
    "(() => { const r = document.querySelector('.screen.program').getBoundingClientRect();"
    " const bar = document.querySelector('#topbar').getBoundingClientRect().bottom;"
    " return [Math.max(r.left, 0), Math.max(r.top, bar), Math.min(r.right, innerWidth), Math.min(r.bottom, innerHeight),"
    " devicePixelRatio]; })()";

class NativeViewsWindowTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (run({"test", "-x", "/usr/bin/chromium"}) != 0) GTEST_SKIP() << "no chromium";
        display_ = std::make_unique<qn::test::PrivateDisplay>("1920x1080x24");
        if (!display_->ok()) GTEST_SKIP() << "no X display";
        if (GetParam()) {
            ASSERT_TRUE(display_->startHelper({"openbox"})) << "no openbox";
            ASSERT_TRUE(spin([] { return std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0; },
                             30000))
                << "the window manager came up";
        }
    }

    void TearDown() override {
        if (window_) {
            window_->close();
            EXPECT_TRUE(spin([] { return qn::browser::browsers::count() == 0; })) << "the window closed";
        }
        window_.reset();
        views_.reset();
        app_.reset();
    }

    // The application with its running channel, its control window and the
    // native views, wired as the program's entry wires them; shown.
    void open() {
        Json config = Json::object();
        config["channel"]["autoStart"] = true;
        config["channel"]["lumora"]["port"] = test::freePort();
        app_ = std::make_unique<test::AppFixture>(config);
        ASSERT_TRUE(app_->start()) << app_->app->startError();
        Application& app = *app_->app;
        views_ = std::make_shared<NativeViews>(app.gpuContext(), [&app](const PresenterMap& presenters) {
            PresenterMap copy = presenters;
            app.setPresenters(std::move(copy));
        });
        ControlWindow::Engine engine;
        engine.profile = profile_.path() / "control";
        engine.switches = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-component-update",
                           "--disable-gpu"};
        engine.logPath = (profile_.path() / "engine.log").string();
        window_ = std::make_shared<ControlWindow>(app_->url("/"), ControlWindowConfig{true, 100, 80, 1400, 900, false},
                                                  [] {}, [](const ControlWindowConfig&) {}, engine);
        std::weak_ptr<NativeViews> weak = views_;
        views_->setOffsetSource([control = std::weak_ptr(window_)](auto answer) {
            if (auto w = control.lock()) w->measureViewport(std::move(answer));
        });
        window_->setViewCallbacks(
            [weak](void* handle) {
                if (auto v = weak.lock())
                    v->setParent(static_cast<qn::capture::WindowHandle>(reinterpret_cast<std::uintptr_t>(handle)));
            },
            [weak](bool shown) {
                if (auto v = weak.lock()) v->setShown(shown);
            },
            [weak] {
                if (auto v = weak.lock()) v->detach();
            });
        app.monitorsHandler = [weak](const Json& body) {
            return handleMonitors(weak, body, [](std::function<void()> task) { qn::browser::postTask(std::move(task)); });
        };
        window_->show();
    }

    // Where the viewport lies in the X window, from the marker's place there.
    std::optional<std::pair<int, int>> viewportOffset(Screen& screen) {
        std::optional<std::pair<int, int>> at;
        if (!holds(*window_, marker)) return at;
        spin([&] { return (at = screen.find(window_->xWindow(), markerColour)).has_value(); }, 10000);
        if (at) at = std::pair{at->first - markerX, at->second - markerY};
        return at;
    }

    // Where the program view has to be: the program screen's visible part,
    // moved by the viewport's offset.
    Box expectedProgram(const std::pair<int, int>& offset) {
        const Json a = evaluate(*window_, programArea);
        const double d = a.at(4).asDouble(1);
        const auto px = [d](const Json& v) { return static_cast<int>(std::lround(v.asDouble(0) * d)); };
        const int x0 = px(a.at(0)), y0 = px(a.at(1));
        return {x0 + offset.first, y0 + offset.second, px(a.at(2)) - x0, px(a.at(3)) - y0};
    }

    std::unique_ptr<qn::test::PrivateDisplay> display_;
    qn::test::TempFolder profile_;
    std::unique_ptr<test::AppFixture> app_;
    std::shared_ptr<NativeViews> views_;
    std::shared_ptr<ControlWindow> window_;
};

// The views attach to the control window with or without a window manager,
// the page draws the program natively, and the program view lies exactly
// over the card's program screen: below the engine's info bar while it shows
// (as root: the --no-sandbox bar), and where the page then is once it is
// closed.
TEST_P(NativeViewsWindowTest, TheProgramViewLiesOverTheCardsProgramScreen) {
    open();
    ASSERT_TRUE(spin([&] { return views_->viewWindow("program") != 0; }, 60000)) << "the views attached";
    const xcb_window_t program = views_->viewWindow("program");
    Screen screen;
    EXPECT_EQ(screen.parent(program), window_->xWindow()) << "a child of the control window's X window";
    ASSERT_TRUE(spin([&] { return ControlWindowProbe::attached(*window_); }, 30000));
    ASSERT_TRUE(spin([&] { return holds(*window_, "!!document.querySelector('.screen.program.native')"); }, 30000))
        << "the page draws the program natively";
    auto offset = viewportOffset(screen);
    ASSERT_TRUE(offset) << "the marker shows in the window";
    if (geteuid() == 0) {
        EXPECT_GT(offset->second, 0) << "the engine's info bar lies above the page";
    }
    Box want = expectedProgram(*offset);
    std::optional<Box> seen;
    EXPECT_TRUE(spin([&] { return screen.mapped(program) && (seen = screen.geometry(program)) == want; }, 10000))
        << "the program view at " << (seen ? *seen : Box{}) << ", the program screen at " << want;
    if (offset->second == 0) return;

    // The info bar closed: the page moves up, and the view with it.
    const std::string id = std::to_string(window_->xWindow());
    const auto innerHeight = evaluate(*window_, "innerHeight").asInt(0);
    const int width = screen.geometry(window_->xWindow()).value_or(Box{}).width;
    const auto grown = [&] { return evaluate(*window_, "innerHeight").asInt(0) > innerHeight; };
    for (int i = 0; i < 20 && !grown(); ++i) {
        run({"xdotool", "mousemove", "--window", id, std::to_string(width - 31), std::to_string(offset->second / 2),
             "click", "1"});
        spin(grown, 1000);
    }
    ASSERT_TRUE(grown()) << "the info bar closed";
    offset = viewportOffset(screen);
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->second, 0) << "the page at the top of the window";
    want = expectedProgram(*offset);
    EXPECT_TRUE(spin([&] { return screen.mapped(program) && (seen = screen.geometry(program)) == want; }, 10000))
        << "the program view at " << (seen ? *seen : Box{}) << ", the program screen at " << want;
}

std::string managerName(const ::testing::TestParamInfo<bool>& param) { return param.param ? "Openbox" : "None"; }
INSTANTIATE_TEST_SUITE_P(WindowManager, NativeViewsWindowTest, ::testing::Bool(), managerName);

} // namespace
} // namespace lumoranative::cefhost

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
