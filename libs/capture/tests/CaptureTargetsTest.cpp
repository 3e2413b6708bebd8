#include <qn/browser/DevToolsPipe.h>
#include <qn/capture/CaptureTargets.h>

#include "CaptureXvfb.h"
#include "linux/XcbProperties.h"

#include <gtest/gtest.h>

#include "qn/test/TempFolder.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

namespace qn::capture {
namespace {

using testing::TestWindow;
using testing::XvfbServer;

// A window of this program, as its output windows are made: on a connection
// of its own, titled, without _NET_WM_PID.
std::uint32_t makeOwnWindow(xcb_connection_t* c, const std::string& title) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 320, 180, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const xcb_atom_t utf8 = x11::internAtoms(c, {"UTF8_STRING"}).front();
    const xcb_atom_t netName = x11::internAtoms(c, {"_NET_WM_NAME"}).front();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, netName, utf8, 8, static_cast<std::uint32_t>(title.size()),
                        title.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return w;
}

// A window of a browser engine of this program: the helper started as an
// engine is, naming its own pid in _NET_WM_PID. Its id comes through its log.
class EngineWindow {
public:
    EngineWindow(const std::string& display, const std::vector<std::string>& args)
        : pipe_([](browser::DevToolsPipe::Json) {}, [](int) {}) {
        browser::DevToolsPipe::Launch launch;
        launch.program = testing::testWindowProgram();
        launch.args = args;
        launch.args.push_back("--hold");
        launch.env = {{"DISPLAY", display}};
        launch.logPath = (folder_.path() / "window.log").string();
        std::string error;
        if (!pipe_.start(launch, &error)) throw std::runtime_error(error);
        for (int i = 0; i < 1000 && id_ == 0; ++i) {
            std::ifstream log(launch.logPath);
            std::string line;
            if (std::getline(log, line) && !log.eof()) id_ = static_cast<std::uint32_t>(std::stoul(line));
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (id_ == 0) throw std::runtime_error("engine window did not start");
    }
    std::uint32_t id() const { return id_; }

private:
    qn::test::TempFolder folder_;
    browser::DevToolsPipe pipe_;
    std::uint32_t id_ = 0;
};

class CaptureTargetsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = std::make_unique<XvfbServer>("5760x1080x24");
        // Made first, so that they come first in the server's order.
        ownConnection_ = std::make_unique<x11::Connection>(server_->display().c_str());
        ownWindow_ = makeOwnWindow(ownConnection_->get(), "Program output");
        engine_ = std::make_unique<EngineWindow>(server_->display(), std::vector<std::string>{"--title", "Engine output"});
        windows_ = new std::map<std::string, std::unique_ptr<TestWindow>>;
        const std::string own = std::to_string(getpid());
        const std::vector<std::pair<std::string, std::vector<std::string>>> made = {
            {"plain", {"--title", "Plain Alpha"}},
            {"own", {"--title", "Own Window", "--pid", own}},
            {"transient", {"--title", "Transient Child", "--transient"}},
            {"utility", {"--title", "Utility Palette", "--type", "UTILITY"}},
            {"toolbar", {"--title", "Toolbar Strip", "--type", "TOOLBAR"}},
            {"normalType", {"--title", "Typed Normal", "--type", "NORMAL"}},
            {"unmapped", {"--title", "Unmapped One", "--unmapped"}},
            {"hidden", {"--title", "Hidden State", "--hidden-state"}},
            {"otherDesk", {"--title", "Other Desk", "--desktop", "1"}},
            {"allDesks", {"--title", "All Desks", "--desktop", "0xFFFFFFFF"}},
            {"untitled", {}},
            {"legacy", {"--wm-name", "Legacy Name"}},
            {"unicode", {"--title", "ÄRGER über Fenster"}},
            {"argb", {"--title", "Argb Window", "--argb"}},
            {"remote", {"--title", "Remote Client", "--machine", "elsewhere.invalid"}},
        };
        for (const auto& [key, args] : made) (*windows_)[key] = std::make_unique<TestWindow>(server_->display(), args);
    }
    static void TearDownTestSuite() {
        delete windows_;
        windows_ = nullptr;
        engine_.reset();
        ownConnection_.reset();
        server_.reset();
    }
    void SetUp() override {
        conn_ = std::make_unique<x11::Connection>(server_->display().c_str());
        ASSERT_TRUE(*conn_);
        // Virtual desktop 0 is the current one.
        const std::uint32_t current = 0;
        const xcb_atom_t atom = x11::internAtoms(c(), {"_NET_CURRENT_DESKTOP"}).front();
        xcb_change_property(c(), XCB_PROP_MODE_REPLACE, x11::rootOf(c()), atom, XCB_ATOM_CARDINAL, 32, 1, &current);
        std::free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
    }
    xcb_connection_t* c() const { return conn_->get(); }
    static std::uint32_t id(const std::string& key) {
        if (key == "ownOutput") return ownWindow_;
        if (key == "engineOutput") return engine_->id();
        return windows_->at(key)->id();
    }

    std::string found(const std::string& process, const std::string& title) {
        scanout::WindowCaptureSettings settings;
        settings.process = process;
        settings.title = title;
        const WindowId window = findWindow(c(), settings);
        for (const auto& [key, w] : *windows_)
            if (w->id() == window) return key;
        for (const char* key : {"ownOutput", "engineOutput"})
            if (id(key) == window) return key;
        return window ? "other" : "none";
    }

    int xrandr(std::vector<std::string> args) {
        args.insert(args.begin(), "xrandr");
        return testing::runProgram(args, server_->display());
    }

    static std::unique_ptr<XvfbServer> server_;
    static inline std::unique_ptr<x11::Connection> ownConnection_;
    static inline std::uint32_t ownWindow_ = 0;
    static inline std::unique_ptr<EngineWindow> engine_;
    static std::map<std::string, std::unique_ptr<TestWindow>>* windows_;
    std::unique_ptr<x11::Connection> conn_;
};

std::unique_ptr<XvfbServer> CaptureTargetsTest::server_;
std::map<std::string, std::unique_ptr<TestWindow>>* CaptureTargetsTest::windows_ = nullptr;

TEST_F(CaptureTargetsTest, OnlyCapturableWindowsAreFound) {
    const std::map<std::string, bool> expected = {
        {"plain", true},     {"own", false},        {"transient", false}, {"utility", false},
        {"toolbar", false},  {"normalType", true},  {"unmapped", false},  {"hidden", false},
        {"otherDesk", false}, {"allDesks", true},   {"untitled", false},  {"legacy", true},
        {"unicode", true},   {"argb", true},        {"remote", true},
        {"ownOutput", false}, {"engineOutput", false},
    };
    for (const auto& [key, capturable] : expected) EXPECT_EQ(isCapturableWindow(c(), id(key)), capturable) << key;
}

TEST_F(CaptureTargetsTest, MatchingRules) {
    struct Case {
        std::string process, title, expected;
    };
    const std::vector<Case> cases = {
        {"", "Plain Alpha", "plain"},
        {"", "PLAIN ALPHA", "plain"},
        {"", "n alp", "plain"},
        {"", "own window", "none"},
        {"", "Transient", "none"},
        {"", "Utility", "none"},
        {"", "Toolbar", "none"},
        {"", "Typed", "normalType"},
        {"", "Unmapped", "none"},
        {"", "Hidden State", "none"},
        {"", "Other Desk", "none"},
        {"", "All Desks", "allDesks"},
        {"", "legacy name", "legacy"},
        {"", "ärger ÜBER", "unicode"},
        {"", "argb", "argb"},
        {"capture_test_window", "Plain Alpha", "plain"},
        {"CAPTURE_TEST_WINDOW", "plain alpha", "plain"},
        {"test_window", "Plain Alpha", "none"},  // a part of the file name never matches
        {"capture_test_windo", "Plain Alpha", "none"},
        {"capture_test_window", "Remote Client", "none"}, // a remote pid names nothing here
        {"", "Remote Client", "remote"},
        {"", "no such window", "none"},
        // The program's and its engines' own windows are never found.
        {"", "output", "none"},
        {"", "Program output", "none"},
        {"capture_test_window", "Engine output", "none"},
    };
    for (const Case& cs : cases) EXPECT_EQ(found(cs.process, cs.title), cs.expected) << cs.process << " / " << cs.title;
    // Neither set: the first capturable window, past the program's own.
    EXPECT_EQ(found("", ""), "plain");
}

TEST_F(CaptureTargetsTest, TitlesAndProcessNames) {
    EXPECT_EQ(windowText(c(), id("unicode")), "ÄRGER über Fenster");
    EXPECT_EQ(windowText(c(), id("legacy")), "Legacy Name");
    EXPECT_EQ(windowText(c(), id("untitled")), "");
    EXPECT_EQ(processFileName(c(), id("plain")), "capture_test_window");
    EXPECT_EQ(processFileName(c(), id("remote")), "");
    EXPECT_EQ(lowerText("ÄÖÜ ÉÑ ΣΑΣ Ab"), "äöü éñ σασ ab");
}

TEST_F(CaptureTargetsTest, ProcessPathLongerThan260IsReadWhole) {
    namespace fs = std::filesystem;
    const fs::path base = fs::temp_directory_path() / ("qn-capture-long-" + std::to_string(getpid()));
    fs::path dir = base;
    for (int i = 0; i < 6; ++i) dir /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(dir);
    const fs::path program = dir / "Fenêtre-Äpfel";
    fs::copy_file(testing::testWindowProgram(), program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all);
    ASSERT_GT(program.string().size(), 360u);
    {
        TestWindow window(server_->display(), {"--title", "Long Path"}, program.string());
        EXPECT_EQ(processFileName(c(), window.id()), "Fenêtre-Äpfel");
        EXPECT_EQ(found("fenêtre-äpfel", ""), "other");
        scanout::WindowCaptureSettings settings;
        settings.process = "FENÊTRE-ÄPFEL";
        EXPECT_EQ(findWindow(c(), settings), window.id());
    }
    fs::remove_all(base);
}

TEST(CaptureTargets, ProcessFileNameOfThisProcess) {
    EXPECT_EQ(processFileNameOf(getpid()), "qn_capture_target_tests");
    EXPECT_EQ(processFileNameOf(-1), "");
}

TEST_F(CaptureTargetsTest, MonitorsListedPrimaryFirstThenByLeftEdge) {
    // The output's monitor is replaced, so three in all, none marked primary.
    ASSERT_EQ(xrandr({"--setmonitor", "DP-2", "1920/508x1080/286+3840+0", "screen"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "DP-0", "1920/508x1080/286+0+0", "none"}), 0);
    ASSERT_EQ(xrandr({"--setmonitor", "DP-1", "1280/338x720/190+1920+100", "none"}), 0);

    const auto displays = listDisplays(c());
    ASSERT_EQ(displays.size(), 3u);
    const std::vector<DisplayInfo> expected = {
        {"DP-2", "DP-2", 3840, 0, 1920, 1080, true},
        {"DP-0", "DP-0", 0, 0, 1920, 1080, false},
        {"DP-1", "DP-1", 1920, 100, 1280, 720, false},
    };
    EXPECT_EQ(displays, expected);

    for (const std::string name : {"", "primary", "PRIMARY", "dp-2"}) {
        auto display = findDisplay(c(), name);
        ASSERT_TRUE(display) << name;
        EXPECT_EQ(display->id, "DP-2");
    }
    auto second = findDisplay(c(), "dp-1");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, expected[2]);
    EXPECT_FALSE(findDisplay(c(), "DP-9"));
    EXPECT_FALSE(findDisplay(c(), "DP"));
    EXPECT_TRUE(displayFriendlyNames(c()).empty()); // Xvfb's output has no EDID

    // A monitor removed drops out of the list and is no longer found.
    ASSERT_EQ(xrandr({"--delmonitor", "DP-1"}), 0);
    EXPECT_FALSE(findDisplay(c(), "DP-1"));
    const auto left = listDisplays(c());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].id, "DP-2");
    EXPECT_EQ(left[1].id, "DP-0");
}

TEST(CaptureTargets, SortKeepsPrimaryFirstThenLeftEdgeStably) {
    struct Case {
        std::vector<std::pair<int, bool>> in; // x, primary
        std::vector<int> order;                // indexes of in
    };
    const std::vector<Case> cases = {
        {{{1920, false}, {-1920, false}, {0, true}}, {2, 1, 0}},
        {{{0, false}, {0, false}, {-5, false}}, {2, 0, 1}},
        {{{100, true}, {-100, true}, {50, false}}, {1, 0, 2}},
        {{}, {}},
    };
    for (const Case& cs : cases) {
        std::vector<DisplayInfo> displays;
        for (std::size_t i = 0; i < cs.in.size(); ++i)
            displays.push_back({std::to_string(i), "", cs.in[i].first, 0, 10, 10, cs.in[i].second});
        sortDisplays(displays);
        std::vector<int> order;
        for (const auto& d : displays) order.push_back(std::stoi(d.id));
        EXPECT_EQ(order, cs.order);
    }
}

TEST(CaptureTargets, NothingWithoutAConnection) {
    EXPECT_TRUE(listDisplays(nullptr).empty());
    EXPECT_FALSE(findDisplay(nullptr, "primary"));
    EXPECT_EQ(findWindow(nullptr, {}), 0u);
}

} // namespace
} // namespace qn::capture
