#pragma once

#include "lumoranative/AppConfig.h"

#include <optional>
#include <string>
#include <vector>

// The desktop windows' rules that need no window: bounds, placement
// storing and where a pop-up goes.
namespace lumoranative {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ScreenRect&) const = default;
};

// 85 % of the work area, at most 1600 x 1000, centred in it.
ScreenRect centredBounds(const ScreenRect& primaryWorkArea);

// The control window's first bounds: the saved placement on the first work
// area where its title bar stays reachable (shrunk to that area), else the
// centred default on the primary one.
ScreenRect controlWindowBounds(const ControlWindowConfig& placement, const std::vector<ScreenRect>& workAreas,
                               const ScreenRect& primaryWorkArea);

struct WindowState {
    ScreenRect bounds; // in screen coordinates
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
};

// The placement to store for the window as it is now, or none when nothing
// is stored (minimised, full-screen, moved by at most 2 pixels, unchanged).
std::optional<ControlWindowConfig> placementToStore(const ControlWindowConfig& stored, const WindowState& window);

// The control UI address with the marker that tells the page it runs in
// the control window.
std::string markedControlUrl(const std::string& url);

struct PopupRoute {
    enum Kind { drop, shell, pageWindow };
    Kind kind = drop;
    std::string key; // the page window's path
};

// Only http(s) pop-ups go anywhere; an own-origin "window=app" pop-up opens
// the page window of its path unless the program is quitting.
PopupRoute routePopup(const std::string& controlUrl, const std::string& address, bool closing);

} // namespace lumoranative
