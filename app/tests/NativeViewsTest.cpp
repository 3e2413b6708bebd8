#include "lumoranative/NativeViews.h"

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/test/Wait.h>
#include <qn/web/Log.h>

#include "PrivateDisplay.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <deque>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace lumoranative {
namespace {

using qn::web::Json;

Json parse(const std::string& text) { return Json::parse(text).value(); }

// The test's own stand-in for the control window: a white top-level window
// at a known place that records the clicks it gets.
class Display {
public:
    Display() {
        if (!x_.ok()) return;
        c_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        parent = xcb_generate_id(c_);
        const std::uint32_t values[] = {0x00ffffffu, 1, XCB_EVENT_MASK_BUTTON_PRESS};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, parent, screen_->root, px, py, 800, 600, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(c_, parent);
        sync();
    }
    ~Display() {
        if (c_) xcb_disconnect(c_);
    }
    bool ok() const { return c_ != nullptr; }
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    struct Facts {
        bool exists = false;
        bool mapped = false;
        int x = 0, y = 0, width = 0, height = 0;
        xcb_window_t parent = 0;
        bool operator==(const Facts&) const = default;
    };
    Facts facts(xcb_window_t w) {
        Facts f;
        auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr);
        if (!geometry) return f;
        f.exists = true;
        f.x = geometry->x, f.y = geometry->y, f.width = geometry->width, f.height = geometry->height;
        std::free(geometry);
        if (auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), nullptr)) {
            f.mapped = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attrs);
        }
        if (auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr)) {
            f.parent = tree->parent;
            std::free(tree);
        }
        return f;
    }
    std::string wmClass(xcb_window_t w) {
        std::string out;
        auto* reply = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
        if (!reply) return out;
        out.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                   static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        std::free(reply);
        return out;
    }
    // The window's facts once they hold (the views' requests come on another
    // connection), else the last ones seen.
    Facts settled(xcb_window_t w, const Facts& want) {
        Facts seen;
        qn::test::waitUntil([&] { return (seen = facts(w)) == want; }, 5000, 5);
        return seen;
    }
    bool mappedSettles(xcb_window_t w, bool want) {
        return qn::test::waitUntil([&] { return facts(w).mapped == want; }, 5000, 5);
    }
    // Blue, green, red of one screen pixel.
    std::array<int, 3> pixel(int x, int y) {
        std::array<int, 3> out{-1, -1, -1};
        auto* reply = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, static_cast<std::int16_t>(x),
                              static_cast<std::int16_t>(y), 1, 1, ~0u),
            nullptr);
        if (!reply) return out;
        const std::uint8_t* d = xcb_get_image_data(reply);
        out = {d[0], d[1], d[2]};
        std::free(reply);
        return out;
    }
    // Button presses the parent got so far.
    int clicks() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
            if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) ++clicks_;
            std::free(e);
        }
        return clicks_;
    }

    static constexpr int px = 100, py = 50;
    xcb_window_t parent = 0;

private:
    qn::test::PrivateDisplay x_{"1280x720x24"};
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    int clicks_ = 0;
};

int run(std::vector<std::string> args) {
    std::string line;
    for (auto& a : args) line += "'" + a + "' ";
    const int status = std::system((line + ">/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Host {
    explicit Host(std::shared_ptr<qn::capture::GpuContext> gpu)
        : views(std::make_shared<NativeViews>(std::move(gpu), [this](const PresenterMap& m) { published.push_back(m); })) {}

    // The UI thread's posted tasks, run here by the test.
    MonitorsAnswer report(const std::string& body) {
        const MonitorsAnswer answer =
            handleMonitors(views, parse(body), [this](std::function<void()> t) { tasks.push_back(std::move(t)); });
        runTasks();
        return answer;
    }
    bool accepted(const std::string& body) { return report(body) == MonitorsAnswer::accepted; }
    void runTasks() {
        while (!tasks.empty()) {
            tasks.front()();
            tasks.pop_front();
        }
    }

    std::vector<PresenterMap> published;
    std::deque<std::function<void()>> tasks;
    std::shared_ptr<NativeViews> views;
};

const std::string programAt = R"({"views": {"program": {"areaWidth": 320, "areaHeight": 180, "cropX": 0, "cropY": 0,
    "x": 40, "y": 30, "width": 320, "height": 180}, "preview": null}})";

TEST(NativeViewRect, ParsedFromTheMonitorsBody) {
    struct Case {
        const char* value;
        NativeViewRect want;
    } cases[] = {
        {"null", {}},
        {"[1,2]", {}},
        {"{}", {true, 0, 0, 0, 0, 0, 0, 0, 0}},
        {R"({"areaWidth":640,"areaHeight":360,"cropX":5,"cropY":6,"x":7,"y":8,"width":9,"height":10})",
         {true, 640, 360, 5, 6, 7, 8, 9, 10}},
        {R"({"x": 10.6, "y": -3.4, "width": "12", "height": 1e30})", {true, 0, 0, 0, 0, 11, -3, 12, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parseViewRect(parse(c.value)), c.want) << c.value;
}

// The views lie in the parent where the page's report puts them, as black
// children that never take a click, and come and go with the reports.
TEST(NativeViews, ReportsPlaceAndHideTheViews) {
    Display display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    Host host(qn::capture::createCpuContext(1));
    host.views->setParent(display.parent);
    ASSERT_EQ(host.published.size(), 1u);
    EXPECT_EQ(host.published[0].size(), 2u) << "program and preview are published";
    EXPECT_FALSE(host.views->unavailable);
    const xcb_window_t program = host.views->viewWindow("program");
    const xcb_window_t preview = host.views->viewWindow("preview");
    ASSERT_NE(program, 0u);
    ASSERT_NE(preview, 0u);
    EXPECT_EQ(display.wmClass(program), std::string("Varnel.Quillon.Monitor\0Varnel.Quillon.Monitor\0", 46));
    EXPECT_EQ(display.facts(program).parent, display.parent);
    EXPECT_FALSE(display.facts(program).mapped) << "hidden until the page reports";

    ASSERT_TRUE(host.accepted(programAt));
    const Display::Facts placed{true, true, 40, 30, 320, 180, display.parent};
    EXPECT_EQ(display.settled(program, placed), placed);
    EXPECT_TRUE(display.mappedSettles(preview, false));

    struct Case {
        const char* body;
        bool programShown;
        bool previewShown;
    } cases[] = {
        {R"({"views": {"program": null, "preview": null}})", false, false},
        {R"({"views": {"program": {"x": 1, "y": 1, "width": 1, "height": 50}}})", false, false},
        {R"({"views": {"program": {"x": 1, "y": 1, "width": 2, "height": 2},
                       "preview": {"x": 5, "y": 5, "width": 50, "height": 50}}})", true, true},
        {R"({"views": {"other": {"x": 1, "y": 1, "width": 50, "height": 50}}})", false, false},
        {R"({"views": 5})", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(host.accepted(c.body)) << c.body;
        EXPECT_TRUE(display.mappedSettles(program, c.programShown)) << c.body;
        EXPECT_TRUE(display.mappedSettles(preview, c.previewShown)) << c.body;
    }
    EXPECT_EQ(host.views->viewWindow("other"), 0u) << "other names are ignored";

    // Closed to the tray and shown again: where the last report put them.
    // Hidden, they cannot show a report: the page keeps its pictures.
    ASSERT_TRUE(host.accepted(programAt));
    EXPECT_EQ(display.settled(program, placed), placed);
    host.views->setShown(false);
    EXPECT_TRUE(display.mappedSettles(program, false));
    EXPECT_EQ(host.report(programAt), MonitorsAnswer::notAttached);
    host.views->setShown(true);
    EXPECT_EQ(display.settled(program, placed), placed);

    // Detached: the channel lets go first, then the windows go.
    host.views->detach();
    ASSERT_EQ(host.published.size(), 2u);
    EXPECT_TRUE(host.published.back().empty());
    EXPECT_FALSE(display.facts(program).exists);
    EXPECT_FALSE(display.facts(preview).exists);
    EXPECT_EQ(host.report(programAt), MonitorsAnswer::notAttached);
}

// The page's coordinates are its viewport's: the views lie below whatever
// the window holds above the page, and follow when that changes.
TEST(NativeViews, ViewsArePlacedByTheViewportsOffset) {
    Display display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    Host host(qn::capture::createCpuContext(1));
    std::vector<std::function<void(int, int)>> asked;
    host.views->setOffsetSource([&](std::function<void(int, int)> answer) { asked.push_back(std::move(answer)); });
    host.views->setParent(display.parent);
    ASSERT_EQ(asked.size(), 1u) << "asked on attaching";
    asked.back()(0, 56);
    const xcb_window_t program = host.views->viewWindow("program");
    ASSERT_TRUE(host.accepted(programAt));
    const Display::Facts below{true, true, 40, 86, 320, 180, display.parent};
    EXPECT_EQ(display.settled(program, below), below);
    ASSERT_EQ(asked.size(), 2u) << "asked again at the report";
    asked.back()(0, 0); // the bar closed
    const Display::Facts top{true, true, 40, 30, 320, 180, display.parent};
    EXPECT_EQ(display.settled(program, top), top);
    // An answer that comes after the host is gone does nothing.
    auto late = asked.back();
    host.views.reset();
    late(3, 4);
}

// The program picture shows in the view, the rest of the parent stays the
// page's, and a click on the view reaches the parent below it.
TEST(NativeViews, TheViewShowsTheProgramAndPassesClicks) {
    Display display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    auto gpu = qn::capture::createCpuContext(1);
    Host host(gpu);
    host.views->setParent(display.parent);
    ASSERT_TRUE(host.accepted(programAt));
    auto presenter = host.published.at(0).at("program");
    std::string error;
    auto surface = qn::capture::createFrameSurface(gpu, 320, 180, false, &error);
    ASSERT_TRUE(surface) << error;
    std::vector<std::uint8_t> red(320 * 180 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) red[i + 2] = red[i + 3] = 255;
    ASSERT_TRUE(surface->writePixels(red.data(), 320, 180, 320 * 4));
    const int cx = Display::px + 40 + 160, cy = Display::py + 30 + 90;
    EXPECT_TRUE(qn::test::waitUntil([&] {
        presenter->present(*surface, -1);
        return display.pixel(cx, cy) == std::array<int, 3>{0, 0, 255};
    }, 10000, 20)) << "the program picture in the view";
    EXPECT_EQ(display.pixel(Display::px + 600, Display::py + 400), (std::array<int, 3>{255, 255, 255}));

    if (run({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"}) != 0)
        GTEST_SKIP() << "xdotool is not there";
    EXPECT_TRUE(qn::test::waitUntil([&] { return display.clicks() == 1; })) << "the click reaches the page";
}

// A transparent program shows a checkerboard unless the report says false;
// a report without the member turns it back on.
TEST(NativeViews, CheckerboardFollowsTheReport) {
    Display display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    auto gpu = qn::capture::createCpuContext(1);
    Host host(gpu);
    host.views->setParent(display.parent);
    auto presenter = host.published.at(0).at("program");
    std::string error;
    auto surface = qn::capture::createFrameSurface(gpu, 320, 180, false, &error);
    ASSERT_TRUE(surface) << error;
    surface->clear();
    // Distinct colours across a row of the view: a checkerboard.
    const auto colours = [&] {
        std::vector<std::array<int, 3>> seen;
        for (int x = 0; x < 320; x += 4) {
            const auto p = display.pixel(Display::px + 40 + x, Display::py + 30 + 4);
            if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
        }
        return seen;
    };
    const auto settles = [&](auto want) {
        return qn::test::waitUntil([&] {
            presenter->present(*surface, -1);
            return want(colours());
        }, 10000, 20);
    };
    ASSERT_TRUE(host.accepted(R"({"views": {"program": {"areaWidth": 320, "areaHeight": 180, "x": 40, "y": 30,
        "width": 320, "height": 180}}, "checkerboard": false})"));
    EXPECT_TRUE(settles([](auto seen) { return seen == std::vector<std::array<int, 3>>{{0, 0, 0}}; })) << "black";
    ASSERT_TRUE(host.accepted(programAt));
    EXPECT_TRUE(settles([](auto seen) { return seen.size() >= 2; })) << "a checkerboard";
}

// Without presenters the page is told to keep its pictures: 404 for good.
TEST(NativeViews, NoPresenterForTheProgramRefusesReports) {
    Display display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    Host host(nullptr);
    host.views->setParent(display.parent);
    EXPECT_TRUE(host.views->unavailable);
    EXPECT_TRUE(host.published.at(0).empty());
    EXPECT_EQ(host.report(programAt), MonitorsAnswer::unavailable);
    bool warned = false;
    for (const auto& entry : qn::recentLogEntries(50))
        warned |= entry.message.find("Native view 'program' not available (") != std::string::npos;
    EXPECT_TRUE(warned);
}

// Before a parent exists a report is not taken (the page keeps its
// pictures and asks again); one taken after the host is gone is dropped.
TEST(NativeViews, ReportsWithoutParentOrHost) {
    Display display;
    if (!display.ok()) GTEST_SKIP() << "no X display";
    Host host(qn::capture::createCpuContext(1));
    EXPECT_EQ(host.report(programAt), MonitorsAnswer::notAttached);
    EXPECT_EQ(host.views->viewWindow("program"), 0u);
    EXPECT_TRUE(host.published.empty());

    host.views->setParent(display.parent);
    std::function<void()> late;
    EXPECT_EQ(handleMonitors(host.views, parse(programAt), [&](std::function<void()> t) { late = std::move(t); }),
              MonitorsAnswer::accepted);
    host.views.reset();
    ASSERT_TRUE(late);
    late(); // the posted task finds no host
    EXPECT_EQ(handleMonitors(host.views, parse(programAt), [](std::function<void()>) {}), MonitorsAnswer::unavailable);
}

} // namespace
} // namespace lumoranative
