/*
 * Checks the window rules with plain values, without opening a window. Tables of cases feed a
 * saved placement and the screen areas to controlWindowBounds, a stored placement and the current
 * window state to placementToStore, and an address to routePopup. The cases sit in pairs on both
 * sides of a limit, such as 159 and 160 px, so a shifted limit fails by name.
 */
#include "lumoranative/WindowRules.h"

#include <gtest/gtest.h>

namespace lumoranative {
namespace {

// The leading true marks the placement as valid; with false the saved bounds are ignored.
ControlWindowConfig saved(int x, int y, int w, int h, bool maximized = false) { return {true, x, y, w, h, maximized}; }

TEST(WindowRules, ControlWindowBounds) {
    const ScreenRect primary{0, 0, 1920, 1040};      // a panel below
    const ScreenRect right{1920, 0, 1280, 1024};
    // The position follows from the size: (1920 - 1600) / 2 = 160 and (1040 - 884) / 2 = 78.
    const ScreenRect centred{160, 78, 1600, 884};   // 85 %: 1632 -> 1600, 884; centred
    // Reachable width is what remains on the screen: 1920 - 1761 = 159 px is too little, 1920 -
    // 1760 = 160 px is enough. The title bar cases count a strip 32 px high, so y = -17 leaves 15
    // px of it and y = -16 leaves 16.
    struct Case {
        const char* what;
        ControlWindowConfig placement;
        std::vector<ScreenRect> areas;
        ScreenRect want;
    } cases[] = {
        {"never saved", {}, {primary}, centred},
        {"saved on the primary", saved(100, 200, 800, 600), {primary, right}, {100, 200, 800, 600}},
        {"saved on the second monitor", saved(2000, 100, 800, 600), {primary, right}, {2000, 100, 800, 600}},
        {"its monitor is gone", saved(2000, 100, 800, 600), {primary}, centred},
        {"only 159 px across reachable", saved(1761, 100, 800, 600), {primary}, centred},
        {"160 px across reachable", saved(1760, 100, 800, 600), {primary}, {1760, 100, 800, 600}},
        {"title bar 15 px in", saved(100, -17, 800, 600), {primary}, centred},
        {"title bar 16 px in", saved(100, -16, 800, 600), {primary}, {100, -16, 800, 600}},
        {"larger than its display", saved(1950, 10, 1500, 1200), {primary, right}, {1920, 0, 1280, 1024}},
        {"wider only", saved(1925, 20, 1500, 500), {primary, right}, {1920, 20, 1280, 500}},
        {"no size", {true, 10, 10, 0, 0, false}, {primary}, centred},
        {"not valid", {false, 100, 200, 800, 600, false}, {primary}, centred},
    };
    // An oversized window shrinks to its display and moves inside it, one axis at a time: 1500 x
    // 500 at (1925, 20) becomes 1280 wide at x = 1920, while y and height stay.
    for (const auto& c : cases) EXPECT_EQ(controlWindowBounds(c.placement, c.areas, primary), c.want) << c.what;

    EXPECT_EQ(centredBounds({0, 0, 1280, 720}), (ScreenRect{96, 54, 1088, 612})) << "85 % of a small display";
    EXPECT_EQ(centredBounds({1920, 0, 3840, 2160}), (ScreenRect{1920 + 1120, 580, 1600, 1000})) << "at most 1600 x 1000";
}

TEST(WindowRules, PlacementToStore) {
    const ControlWindowConfig stored = saved(100, 100, 800, 600);
    // No value means there is nothing to write. Differences up to 2 px count as unmoved, unless
    // the maximised flag changed or nothing was stored before.
    struct Case {
        const char* what;
        ControlWindowConfig stored;
        WindowState window;
        std::optional<ControlWindowConfig> want;
    } cases[] = {
        {"moved by 2 px", stored, {{102, 98, 802, 598}}, std::nullopt},
        {"moved by 3 px", stored, {{103, 100, 800, 600}}, saved(103, 100, 800, 600)},
        {"unchanged", stored, {{100, 100, 800, 600}}, std::nullopt},
        {"maximised keeps the normal bounds", stored, {{0, 0, 1920, 1040}, true}, saved(100, 100, 800, 600, true)},
        {"maximised again", saved(100, 100, 800, 600, true), {{0, 0, 1920, 1040}, true}, std::nullopt},
        {"restored from maximised by 1 px", saved(100, 100, 800, 600, true), {{101, 100, 800, 600}},
         saved(101, 100, 800, 600)},
        {"first store within 2 px of nothing", {}, {{1, 1, 2, 2}}, saved(1, 1, 2, 2)},
        {"minimised", stored, {{0, 0, 10, 10}, false, true}, std::nullopt},
        {"full-screen", stored, {{0, 0, 1920, 1080}, false, false, true}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(placementToStore(c.stored, c.window), c.want) << c.what;
}

TEST(WindowRules, MarkedControlUrl) {
    EXPECT_EQ(markedControlUrl("http://localhost:8091/"), "http://localhost:8091/?native=1");
    // An address that already has a query gets the mark with "&", as a second "?" would become
    // part of the value.
    EXPECT_EQ(markedControlUrl("http://localhost:8091/?x=1"), "http://localhost:8091/?x=1&native=1");
}

TEST(WindowRules, PopupRoutes) {
    const std::string ui = "http://localhost:8091/";
    struct Case {
        const char* address;
        bool closing;
        PopupRoute::Kind kind;
        const char* key;
    } cases[] = {
        {"http://localhost:8091/designer/?x=1&window=app", false, PopupRoute::pageWindow, "/designer/"},
        {"http://localhost:8091/rundown?window=app#top", false, PopupRoute::pageWindow, "/rundown"},
        {"http://localhost:8091/designer/?window=application", false, PopupRoute::shell, ""},
        {"http://localhost:8091/designer/?x=1#window=app", false, PopupRoute::shell, ""},
        {"http://localhost:8091/designer/?awindow=app", false, PopupRoute::shell, ""},
        {"http://example.test/?window=app", false, PopupRoute::shell, ""},
        {"http://localhost:80910/?window=app", false, PopupRoute::shell, ""},
        {"https://localhost:8091/?window=app", false, PopupRoute::shell, ""},
        {"http://localhost:8091/designer/?window=app", true, PopupRoute::shell, ""},
        {"mailto:someone@example.test", false, PopupRoute::drop, ""},
        {"HTTP://localhost:8091/?window=app", false, PopupRoute::drop, ""},
        {"javascript:alert(1)", false, PopupRoute::drop, ""},
        {"file:///etc/passwd", false, PopupRoute::drop, ""},
    };
    for (const auto& c : cases) {
        const PopupRoute route = routePopup(ui, c.address, c.closing);
        EXPECT_EQ(route.kind, c.kind) << c.address;
        // The key is the path without query and fragment, and it is empty for the other kinds.
        EXPECT_EQ(route.key, c.key) << c.address;
    }
}

} // namespace
} // namespace lumoranative
