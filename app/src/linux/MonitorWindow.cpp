#include "MonitorWindow.h"

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace lumoranative {
namespace {

constexpr char monitorClass[] = "Varnel.Quillon.Monitor\0Varnel.Quillon.Monitor";

// One connection for the process's monitor windows, opened on first use.
// Errors of requests on windows the engine already destroyed arrive as
// events; nobody reads them, so they are dropped at every call.
xcb_connection_t* display(bool fresh = false) {
    static xcb_connection_t* connection = nullptr;
    static std::string openedOn;
    const char* name = std::getenv("DISPLAY");
    const std::string wanted = name ? name : "";
    // A lost server, or another display than before: open it anew.
    if (connection && (fresh || xcb_connection_has_error(connection) || wanted != openedOn)) {
        xcb_disconnect(connection);
        connection = nullptr;
    }
    if (!connection) {
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return nullptr;
        }
        connection = c;
        openedOn = wanted;
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) std::free(event);
    return connection;
}

// Waits until the server has handled every request so far: the presenter
// opens its own connection and must find the window.
void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

std::uint32_t clampSize(int v) { return static_cast<std::uint32_t>(std::clamp(v, 1, 32767)); }
std::uint32_t clampPos(int v) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp(v, -32768, 32767))); }

qn::capture::WindowHandle createOn(xcb_connection_t* c, qn::capture::WindowHandle parent) {
    const xcb_window_t id = xcb_generate_id(c);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::uint32_t values[] = {screen->black_pixel, 1, 0};
    const xcb_void_cookie_t made = xcb_create_window_checked(
        c, XCB_COPY_FROM_PARENT, id, parent, 0, 0, 16, 16, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
        XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (xcb_generic_error_t* error = xcb_request_check(c, made)) {
        std::free(error);
        return 0;
    }
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof monitorClass,
                        monitorClass);
    // Never focused: the window manager is told it takes no input, and an
    // empty input shape sends every click to the page beneath.
    const std::uint32_t hints[9] = {1u /* InputHint */, 0u};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    xcb_shape_rectangles(c, XCB_SHAPE_SO_SET, XCB_SHAPE_SK_INPUT, XCB_CLIP_ORDERING_UNSORTED, id, 0, 0, 0, nullptr);
    sync(c);
    return id;
}

} // namespace

qn::capture::WindowHandle createMonitorWindow(qn::capture::WindowHandle parent) {
    if (parent == 0) return 0;
    // A connection to a server that has gone (and another one on the same
    // display since) fails only once it is used: then once more on a new one.
    for (const bool fresh : {false, true}) {
        xcb_connection_t* c = display(fresh);
        if (!c) return 0;
        const qn::capture::WindowHandle made = createOn(c, parent);
        if (!xcb_connection_has_error(c)) return made;
    }
    return 0;
}

void showMonitorWindow(qn::capture::WindowHandle window, int x, int y, int width, int height) {
    xcb_connection_t* c = display();
    if (!c || window == 0) return;
    const std::uint32_t values[] = {clampPos(x), clampPos(y), clampSize(width), clampSize(height), XCB_STACK_MODE_ABOVE};
    xcb_configure_window(c, window,
                         XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT |
                             XCB_CONFIG_WINDOW_STACK_MODE,
                         values);
    xcb_map_window(c, window);
    xcb_flush(c);
}

void hideMonitorWindow(qn::capture::WindowHandle window) {
    xcb_connection_t* c = display();
    if (!c || window == 0) return;
    xcb_unmap_window(c, window);
    xcb_flush(c);
}

void destroyMonitorWindow(qn::capture::WindowHandle window) {
    xcb_connection_t* c = display();
    if (!c || window == 0) return;
    xcb_destroy_window(c, window);
    sync(c);
}

} // namespace lumoranative
