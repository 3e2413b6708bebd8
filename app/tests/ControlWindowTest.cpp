// The control window in Debian's chromium on an X server of the test's own
// with a window manager, against a stand-in control UI on loopback.
#include "lumoranative/ControlWindow.h"
#include "lumoranative/NativeViews.h"
#include "lumoranative/PageWindow.h"

#include <qn/browser/UiThread.h>
#include <qn/test/TempFolder.h>
#include <qn/web/HttpServer.h>

#include "AppEngine.h"
#include "AppTestSupport.h"
#include "PrivateDisplay.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lumoranative::cefhost {

// DevTools calls on the control window's page, as the engine's own input.
struct ControlWindowProbe {
    static bool attached(const ControlWindow& w) { return !w.controlSession_.empty(); }
    static void call(ControlWindow& w, const std::string& method, qn::web::Json params,
                     std::function<void(const qn::web::Json&)> done) {
        w.engine_->call(method, std::move(params), w.controlSession_, std::move(done));
    }
};

namespace {

qn::test::PrivateDisplay* display = nullptr;

// Runs the UI loop until the condition holds or the time is up.
template <typename F>
bool spin(F&& condition, int timeoutMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return condition();
}

int run(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : args) line += "'" + a + "' ";
    const int status = std::system((line + ">/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string minimumSize(std::uint32_t window);

std::uint32_t activeWindow() {
    std::uint32_t active = 0;
    FILE* out = popen("xdotool getactivewindow 2>/dev/null", "r");
    char line[64] = {};
    if (out && std::fgets(line, sizeof line, out)) active = static_cast<std::uint32_t>(std::strtoul(line, nullptr, 10));
    if (out) pclose(out);
    return active;
}

// A page window is up once the window manager has made it the active one.
// Its target and even its first request come before that, and so does the
// short-lived window of the pop-up that asked for it: neither is the page
// window. Only page windows carry the 800 x 500 minimum.
bool pageWindowActive(const ControlWindow& window, std::uint32_t* found = nullptr) {
    const std::uint32_t active = activeWindow();
    if (active == 0 || active == window.xWindow() || minimumSize(active) != "800 500") return false;
    if (found) *found = active;
    return true;
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// The title the window manager shows for the window (_NET_WM_NAME).
std::string windowTitle(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::string out;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, intern(c, "_NET_WM_NAME"), intern(c, "UTF8_STRING"), 0, 256), nullptr);
    if (reply && reply->format == 8)
        out.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
    std::free(reply);
    xcb_disconnect(c);
    return out;
}

// What the window manager does for the close button: WM_DELETE_WINDOW.
void closeButton(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = intern(c, "WM_PROTOCOLS");
    event.data.data32[0] = intern(c, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    xcb_disconnect(c);
}

// The user's close: the close button, pressed once the window shows its page
// (the stand-in's title in its title bar) and pressed again while the window
// stays. Chromium itself drops a close now and then, with no page handler
// asked, and ignores the next ones for a while (most often, and longest, for
// a close that comes while its first page is being committed; more often
// under load); the user then presses again.
bool closeAsUser(std::uint32_t window, const std::function<bool()>& gone) {
    if (!spin([&] { return windowTitle(window) == "Stand-in"; })) return false;
    for (int i = 0; i < 30 && !gone(); ++i) {
        closeButton(window);
        spin(gone, 1000);
    }
    return gone();
}

// The stand-in control UI: the first mouse press only says that clicks
// arrive, every further one opens the next address of the list as a
// pop-up (a path: on the server's own origin); every press asks for
// "/click<n>", and every request is recorded.
class ControlUi {
public:
    explicit ControlUi(std::vector<std::string> popups) : popups_(std::move(popups)) {
        server_.setFallback([this](const qn::web::HttpRequest& r) -> std::optional<qn::web::HttpResponse> {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(r.path + (r.query.empty() ? "" : "?" + r.query));
            }
            qn::web::HttpResponse answer;
            answer.contentType = "text/html; charset=utf-8";
            std::string list = "[";
            for (const auto& p : popups_)
                list += (list.size() > 1 ? ",\"" : "\"") + (p[0] == '/' ? origin() + p : p) + "\"";
            list += "]";
            answer.body = "<!doctype html><title>Stand-in</title><body style='margin:0;height:100vh;background:#fff'>"
                          "<script>const list=" + list + ";let next=0;"
                          "addEventListener('mousedown',()=>{fetch('/click'+next);"
                          "if(next>0&&next<=list.length)window.open(list[next-1]);next++;});"
                          "</script></body>";
            return answer;
        });
        std::string error;
        const auto port = server_.findFreePort("127.0.0.1", static_cast<std::uint16_t>(20000 + getpid() % 20000), 200,
                                               [](std::uint16_t) { return false; });
        ok_ = port && server_.listen("127.0.0.1", *port, &error);
    }
    ~ControlUi() { server_.stop(); }
    bool ok() const { return ok_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    std::string url() const { return origin() + "/"; }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    bool asked(const std::string& pathAndQuery) {
        for (const auto& r : requests())
            if (r == pathAndQuery) return true;
        return false;
    }

private:
    std::vector<std::string> popups_;
    qn::web::HttpServer server_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    bool ok_ = false;
};

struct Recorder {
    int hidden = 0;
    int destroyed = 0;
    std::vector<bool> visible;
    std::vector<std::uint32_t> handles;
    std::vector<ControlWindowConfig> placements;
    std::vector<std::string> shell;
};

class ControlWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!display || !display->ok()) GTEST_SKIP() << "no X display";
        if (run({"test", "-x", "/usr/bin/chromium"}) != 0) GTEST_SKIP() << "no chromium";
    }

    std::shared_ptr<ControlWindow> make(const std::string& url, ControlWindowConfig placement = {}) {
        ControlWindow::Engine engine;
        engine.profile = profile.path() / "control";
        // Nothing but loopback: names of other hosts resolve to nothing.
        engine.switches = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-component-update",
                           "--disable-gpu"};
        engine.logPath = (profile.path() / "engine.log").string();
        auto window = std::make_shared<ControlWindow>(
            url, placement, [this] { ++seen.hidden; },
            [this](const ControlWindowConfig& p) { seen.placements.push_back(p); }, engine);
        window->setViewCallbacks(
            [this](void* handle) { seen.handles.push_back(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle))); },
            [this](bool shown) { seen.visible.push_back(shown); }, [this] { ++seen.destroyed; });
        window->openInShell = [this](const std::string& address) { seen.shell.push_back(address); };
        return window;
    }

    // Presses the page; the engine takes input only once its window has
    // settled, so the first press is repeated until one arrives.
    bool press(ControlWindow& window, ControlUi& ui, int& clicks) {
        if (window.xWindow()) run({"xdotool", "windowactivate", "--sync", std::to_string(window.xWindow())});
        const std::string arrived = "/click" + std::to_string(clicks);
        for (int i = 0; i < (clicks == 0 ? 10 : 1); ++i) {
            run({"xdotool", "mousemove", "500", "400", "mousedown", "1", "mouseup", "1"});
            if (spin([&] { return ui.asked(arrived); }, clicks == 0 ? 2000 : 8000)) break;
        }
        ++clicks;
        return ui.asked(arrived);
    }

    void quit(ControlWindow& window) {
        window.close();
        EXPECT_TRUE(spin([&] { return qn::browser::browsers::count() == 0; })) << "every window closed";
    }

    qn::test::TempFolder profile;
    Recorder seen;
};

TEST_F(ControlWindowTest, OpensOnTheMarkedAddressAndTheCloseButtonHidesIt) {
    ControlUi ui({});
    ASSERT_TRUE(ui.ok());
    auto window = make(ui.url() + "?x=1", {true, 120, 90, 900, 640, false});
    window->show();
    ASSERT_TRUE(spin([&] { return !seen.handles.empty(); }, 60000)) << "the control window came";
    EXPECT_TRUE(spin([&] { return ui.asked("/?x=1&native=1"); }));
    EXPECT_EQ(qn::browser::browsers::count(), 1);
    window->show(); // shown already: raised, no second window
    EXPECT_TRUE(spin([&] { return seen.visible.size() >= 2; }));
    EXPECT_EQ(seen.handles.size(), 1u);

    const std::uint32_t shown = window->xWindow();
    ASSERT_TRUE(closeAsUser(shown, [&] { return seen.hidden > 0; })) << "the close button hides it";
    spin([] { return false; }, 300);
    EXPECT_EQ(seen.hidden, 1) << "with one notice";
    EXPECT_FALSE(window->isOpen());
    EXPECT_EQ(seen.visible.back(), false);
    EXPECT_EQ(seen.destroyed, 1);

    window->show();
    window->show(); // the reopen race: one window
    ASSERT_TRUE(spin([&] { return seen.handles.size() == 2; }, 60000)) << "shown again";
    EXPECT_TRUE(seen.visible.back());
    spin([] { return false; }, 1000);
    EXPECT_EQ(seen.handles.size(), 2u);
    EXPECT_EQ(seen.hidden, 1);
    quit(*window);
}

TEST_F(ControlWindowTest, PopupsGoToPageWindowsOrTheDefaultBrowser) {
    ControlUi ui({"/designer/?x=1&window=app", "/designer/?window=application", "http://example.test/?window=app",
                  "mailto:someone@example.test", "/designer/?x=2&window=app", "/rundown?window=app"});
    ASSERT_TRUE(ui.ok());
    const std::string own = ui.origin();
    auto window = make(ui.url(), {true, 100, 100, 800, 600, false});
    window->show();
    ASSERT_TRUE(spin([&] { return !seen.handles.empty(); }, 60000));
    int clicks = 0;
    const auto click = [&] { return press(*window, ui, clicks); };
    ASSERT_TRUE(click()) << "clicks reach the page";

    ASSERT_TRUE(click());
    ASSERT_TRUE(spin([&] {
        const auto page = window->pageWindow("/designer/");
        return page && !page->targetId().empty();
    })) << "a page window for the designer";
    EXPECT_TRUE(spin([&] { return ui.asked("/designer/?x=1&window=app"); }));
    // Its window takes the focus from the control window: done before the next press.
    ASSERT_TRUE(spin([&] { return pageWindowActive(*window); })) << "the page window came up";
    EXPECT_EQ(qn::browser::browsers::count(), 2);

    ASSERT_TRUE(click());
    ASSERT_TRUE(spin([&] { return seen.shell.size() == 1; }));
    EXPECT_EQ(seen.shell[0], own + "/designer/?window=application");
    ASSERT_TRUE(click());
    ASSERT_TRUE(spin([&] { return seen.shell.size() == 2; }));
    EXPECT_EQ(seen.shell[1], "http://example.test/?window=app");
    ASSERT_TRUE(click()); // mailto: nothing, its empty window is closed
    spin([] { return false; }, 4000);
    ASSERT_TRUE(click());
    ASSERT_TRUE(spin([&] { return ui.asked("/designer/?x=2&window=app"); })) << "the designer navigated";
    // The raise is asked for after the navigation: it may follow the request.
    ASSERT_TRUE(spin([&] { return pageWindowActive(*window); })) << "the designer raised";
    EXPECT_EQ(window->pagePaths(), std::vector<std::string>{"/designer/"}) << "one window per path";
    ASSERT_TRUE(click());
    ASSERT_TRUE(spin([&] {
        const auto page = window->pageWindow("/rundown");
        return page && !page->targetId().empty();
    })) << "a second path, a second page window";
    EXPECT_EQ(seen.shell.size(), 2u) << "the mailto address went nowhere";
    EXPECT_EQ(qn::browser::browsers::count(), 3);

    quit(*window);
    EXPECT_TRUE(window->pagePaths().empty());
}

// A page window closed by the user is gone for good; the next pop-up for
// its path opens a new one.
TEST_F(ControlWindowTest, AClosedPageWindowIsOpenedAnew) {
    ControlUi ui({"/designer/?window=app", "/designer/?window=app&again=1"});
    ASSERT_TRUE(ui.ok());
    auto window = make(ui.url(), {true, 100, 100, 800, 600, false});
    window->show();
    ASSERT_TRUE(spin([&] { return !seen.handles.empty(); }, 60000));
    int clicks = 0;
    ASSERT_TRUE(press(*window, ui, clicks)) << "clicks reach the page";
    ASSERT_TRUE(press(*window, ui, clicks));
    std::shared_ptr<PageWindow> first;
    ASSERT_TRUE(spin([&] {
        first = window->pageWindow("/designer/");
        return first && !first->targetId().empty();
    }));
    ASSERT_TRUE(spin([&] { return ui.asked("/designer/?window=app"); }));
    // The new page window is the active one: its close button.
    std::uint32_t active = 0;
    ASSERT_TRUE(spin([&] { return pageWindowActive(*window, &active); }));
    EXPECT_TRUE(spin([&] { return minimumSize(active) == "800 500"; }, 5000)) << "its minimum size";
    ASSERT_TRUE(closeAsUser(active, [&] { return first->closed(); })) << "the close button closes it";
    EXPECT_TRUE(spin([&] { return window->pageWindow("/designer/") == nullptr; })) << "its entry goes";
    EXPECT_EQ(seen.hidden, 0) << "the control window stays";
    EXPECT_EQ(qn::browser::browsers::count(), 1);

    ASSERT_TRUE(press(*window, ui, clicks));
    ASSERT_TRUE(spin([&] {
        const auto page = window->pageWindow("/designer/");
        return page && page != first && !page->targetId().empty();
    })) << "a new page window";
    EXPECT_TRUE(spin([&] { return ui.asked("/designer/?window=app&again=1"); }));
    quit(*window);
}

// "width height" of the window's minimum size hint.
std::string minimumSize(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    std::string out;
    auto* reply = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 28) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        if (v[0] & 16u) out = std::to_string(v[5]) + " " + std::to_string(v[6]);
    }
    std::free(reply);
    xcb_disconnect(c);
    return out;
}

bool maximised(std::uint32_t window) {
    const std::string command = "xprop -id " + std::to_string(window) + " _NET_WM_STATE 2>/dev/null";
    FILE* out = popen(command.c_str(), "r");
    std::string text;
    char buffer[256];
    while (out && std::fgets(buffer, sizeof buffer, out)) text += buffer;
    if (out) pclose(out);
    return text.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           text.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
}

// A window saved maximised opens maximised; closed so, it keeps its normal
// bounds and stays maximised in the placement.
TEST_F(ControlWindowTest, MaximisedStaysMaximisedWithItsNormalBounds) {
    ControlUi ui({});
    ASSERT_TRUE(ui.ok());
    const ControlWindowConfig saved{true, 150, 120, 800, 600, true};
    auto window = make(ui.url(), saved);
    window->show();
    ASSERT_TRUE(spin([&] { return !seen.handles.empty(); }, 60000));
    EXPECT_TRUE(spin([&] { return maximised(window->xWindow()); }, 10000)) << "opened maximised";
    EXPECT_EQ(minimumSize(window->xWindow()), "640 480");
    spin([] { return false; }, 1500); // a user's look at it
    const std::uint32_t shown = window->xWindow();
    ASSERT_TRUE(closeAsUser(shown, [&] { return seen.hidden > 0; })) << "the close button hides it";
    EXPECT_EQ(seen.hidden, 1);
    EXPECT_EQ(window->placement(), saved) << "nothing changed: the normal bounds are kept";
    for (const auto& p : seen.placements) EXPECT_TRUE(p.maximized);
    quit(*window);
}

TEST_F(ControlWindowTest, MovesAreStoredOnce) {
    ControlUi ui({});
    ASSERT_TRUE(ui.ok());
    auto window = make(ui.url(), {true, 100, 100, 800, 600, false});
    window->show();
    ASSERT_TRUE(spin([&] { return !seen.handles.empty(); }, 60000));
    spin([] { return false; }, 1000);
    seen.placements.clear();
    const std::string id = std::to_string(window->xWindow());
    for (const char* x : {"200", "250", "300"}) run({"xdotool", "windowmove", "--sync", id, x, "200"});
    ASSERT_TRUE(spin([&] { return !seen.placements.empty(); }));
    spin([] { return false; }, 1200);
    ASSERT_EQ(seen.placements.size(), 1u) << "a burst of moves is stored once";
    const ControlWindowConfig& p = seen.placements[0];
    EXPECT_TRUE(p.valid);
    EXPECT_FALSE(p.maximized);
    EXPECT_NEAR(p.x, 300, 40);
    EXPECT_NEAR(p.y, 200, 60);
    EXPECT_EQ(window->placement(), p);
    quit(*window);
}

// The answer of one DevTools call on the control page (null: none in time).
qn::web::Json devtools(ControlWindow& window, const std::string& method, qn::web::Json params) {
    auto answer = std::make_shared<std::optional<qn::web::Json>>();
    ControlWindowProbe::call(window, method, std::move(params), [answer](const qn::web::Json& a) { *answer = a; });
    spin([&] { return answer->has_value(); }, 10000);
    return answer->value_or(qn::web::Json());
}

bool pageReady(ControlWindow& window, const std::string& condition) {
    const auto a = devtools(window, "Runtime.evaluate", qn::web::Json{{"expression", condition}, {"returnByValue", true}});
    return a.get("result").get("result").getBool("value", false);
}

// A real drop of a real file on the control UI: Chromium's drag pipeline,
// the page's own drop handling and the application's open command.
TEST_F(ControlWindowTest, ADroppedFileIsKnownByItsPathAndOpensThroughTheControlUi) {
    namespace fs = std::filesystem;
    test::AppFixture f;
    ASSERT_TRUE(f.start()) << f.app->startError();
    const fs::path show = f.folder.path() / "a folder" / "Dropped show.LumoraNativeConfig";
    qn::web::Json doc = qn::web::Json::object();
    doc["type"] = "lumoraNativeConfig";
    doc["channel"]["name"] = "Dropped show";
    test::writeText(show, doc.dump(2));
    const fs::path notes = f.folder.path() / "notes.txt";
    test::writeText(notes, "not a configuration");

    auto window = make(f.url("/"), {true, 100, 100, 1000, 700, false});
    std::vector<std::vector<fs::path>> drops;
    std::vector<bool> resolving;
    // The paths reach the application late: the page's open, sent at the
    // drop, has to wait for them.
    window->onFilesDropped = [&](std::vector<fs::path> files) {
        drops.push_back(files);
        qn::browser::postDelayedTask([&f, files] { f.app->setDroppedFiles(files); }, 250);
    };
    window->onDropResolving = [&](bool on) {
        resolving.push_back(on);
        f.app->setDropResolving(on);
    };
    window->show();
    ASSERT_TRUE(spin([&] { return !seen.handles.empty() && ControlWindowProbe::attached(*window); }, 60000));
    ASSERT_TRUE(spin([&] { return pageReady(*window, "document.readyState === 'complete'"); }, 30000));
    EXPECT_TRUE(pageReady(*window, "typeof lumoraNativeFilesDropped === 'undefined' && "
                                   "typeof lumoraNativeDroppedFile === 'undefined'"))
        << "the page's own scripts reach neither the binding nor the kept files";

    const auto drag = [&](const char* type) {
        qn::web::Json files = qn::web::Json::array();
        files.pushBack(notes.string());
        files.pushBack(show.string());
        qn::web::Json data{{"items", qn::web::Json::array()}, {"files", files}, {"dragOperationsMask", 1}};
        return devtools(*window, "Input.dispatchDragEvent",
                        qn::web::Json{{"type", type}, {"x", 500}, {"y", 350}, {"data", data}});
    };
    // The pointer stays off the window: a move of it over the page would end
    // the engine's drag session.
    run({"xdotool", "mousemove", "5", "5"});
    // The engine takes input only once its window has settled: the drag
    // enters again until the page sees it.
    for (int i = 0; i < 20 && resolving.empty(); ++i) {
        const auto dragEnter = drag("dragEnter");
        ASSERT_FALSE(dragEnter.get("error").isObject()) << dragEnter.dump(-1);
        drag("dragOver");
        if (!spin([&] { return !resolving.empty(); }, 1000)) drag("dragCancel");
    }
    ASSERT_FALSE(resolving.empty()) << "the files' entry is announced";
    EXPECT_TRUE(resolving[0]);
    spin([] { return false; }, 300);
    EXPECT_TRUE(drops.empty()) << "no paths before the drop";
    drag("dragOver");
    drag("drop");
    ASSERT_TRUE(spin([&] { return !drops.empty(); }, 10000));
    EXPECT_EQ(drops[0], (std::vector<fs::path>{notes, show})) << "every file, in the order of the drop";
    EXPECT_TRUE(spin([&] { return f.app->configurationFile() == show.string(); }, 10000))
        << "the control UI asked for the dropped file by its name and it opened";
    EXPECT_EQ(f.channel->config().name, "Dropped show");
    EXPECT_EQ(drops.size(), 1u);
    quit(*window);
}

} // namespace
} // namespace lumoranative::cefhost

int main(int argc, char** argv) {
    qn::test::PrivateDisplay x("1920x1080x24");
    if (x.ok()) {
        x.startHelper({"openbox"});
        lumoranative::cefhost::display = &x;
        // The window manager is up once it names its check window ("window id #");
        // before, xprop says "no such atom on any window".
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline &&
               std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    qputenv("QT_QPA_PLATFORM", x.ok() ? "xcb" : "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
