#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qn/scanout/InputOptions.h>

struct xcb_connection_t;

// Finding what a window or display capture shows, over the X desktop. Plain
// functions on the caller's connection; any thread with its own connection may
// call them.
namespace qn::capture {

using WindowId = std::uint32_t; // an X window; 0: none

struct DisplayInfo {
    std::string id;   // the RandR monitor's name
    std::string name; // the monitor name in the EDID of its first output, else id
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;

    bool operator==(const DisplayInfo&) const = default;
};

// Unicode lower case, for comparing titles and file names in any letter case.
std::string lowerText(const std::string& utf8);

// The first capturable window that matches the title and process of the settings; 0 for none.
WindowId findWindow(xcb_connection_t* c, const scanout::WindowCaptureSettings& settings);
bool isCapturableWindow(xcb_connection_t* c, WindowId window);
// Needles already lower-cased; empty needles match every window.
bool windowMatches(xcb_connection_t* c, WindowId window, const std::string& processNeedle,
                   const std::string& titleNeedle);
// Executable file name of the window's process, empty when it is not known here.
std::string processFileName(xcb_connection_t* c, WindowId window);
std::string processFileNameOf(pid_t pid);
std::string windowText(xcb_connection_t* c, WindowId window);

// Empty or "primary" (any case) names the primary display, else a monitor name in any case.
std::optional<DisplayInfo> findDisplay(xcb_connection_t* c, const std::string& monitor);
std::vector<DisplayInfo> listDisplays(xcb_connection_t* c);
// On a connection of its own to $DISPLAY; empty without a display.
std::vector<DisplayInfo> listDisplays();
// Primary first, then by left edge; equal keys keep their order.
void sortDisplays(std::vector<DisplayInfo>& displays);
// (monitor name, EDID monitor name) for each monitor whose first output tells one.
std::vector<std::pair<std::string, std::string>> displayFriendlyNames(xcb_connection_t* c);

} // namespace qn::capture
