// Qt ends the process when its display cannot be opened: the display is
// tried here first, so that an unreachable one only means "no display".
#include "lumoranative/Startup.h"

#include <xcb/xcb.h>

namespace lumoranative {

bool displayReachable(const char* display) {
    if (!display || !*display) return false;
    xcb_connection_t* connection = xcb_connect(display, nullptr);
    const bool ok = connection && xcb_connection_has_error(connection) == 0;
    if (connection) xcb_disconnect(connection);
    return ok;
}

} // namespace lumoranative
