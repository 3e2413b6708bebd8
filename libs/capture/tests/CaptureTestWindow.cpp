// Makes one X window as the capture tests ask, prints its id, then follows
// commands from standard input ("resize W H", "unmap", "map") until it closes,
// or with --hold keeps the window until it is killed.
#include <xcb/xcb.h>

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
}

void set(xcb_connection_t* c, xcb_window_t w, const char* prop, xcb_atom_t type, int format,
         const void* data, std::size_t count) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom(c, prop), type, format, count, data);
}

void sync(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

int main(int argc, char** argv) {
    std::string title, wmName, machine, type, color = "ff336699";
    long pid = getpid();
    bool usePid = true, argb = false, transient = false, hiddenState = false, mapped = true, hold = false;
    long desktop = -2;
    int width = 320, height = 240, x = 0, y = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--title") title = next();
        else if (a == "--wm-name") wmName = next();
        else if (a == "--pid") pid = std::strtol(next().c_str(), nullptr, 10);
        else if (a == "--no-pid") usePid = false;
        else if (a == "--machine") machine = next();
        else if (a == "--type") type = next();
        else if (a == "--argb") argb = true;
        else if (a == "--transient") transient = true;
        else if (a == "--hidden-state") hiddenState = true;
        else if (a == "--unmapped") mapped = false;
        else if (a == "--desktop") desktop = std::strtol(next().c_str(), nullptr, 0);
        else if (a == "--size") std::sscanf(next().c_str(), "%dx%d", &width, &height);
        else if (a == "--pos") std::sscanf(next().c_str(), "%d,%d", &x, &y);
        else if (a == "--color") color = next();
        else if (a == "--hold") hold = true;
    }
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 2;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;

    xcb_visualid_t visual = screen->root_visual;
    std::uint8_t depth = screen->root_depth;
    xcb_colormap_t colormap = XCB_NONE;
    if (argb) {
        for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d)) {
            if (d.data->depth != 32) continue;
            auto v = xcb_depth_visuals_iterator(d.data);
            if (v.rem) {
                visual = v.data->visual_id;
                depth = 32;
            }
        }
        if (depth != 32) return 3;
        colormap = xcb_generate_id(c);
        xcb_create_colormap(c, XCB_COLORMAP_ALLOC_NONE, colormap, screen->root, visual);
    }
    const std::uint32_t pixel = static_cast<std::uint32_t>(std::strtoul(color.c_str(), nullptr, 16));
    xcb_window_t w = xcb_generate_id(c);
    std::vector<std::uint32_t> values{argb ? pixel : (pixel & 0xFFFFFFu), 0u, XCB_EVENT_MASK_EXPOSURE};
    std::uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK;
    if (colormap != XCB_NONE) {
        values.push_back(colormap);
        mask |= XCB_CW_COLORMAP;
    }
    xcb_create_window(c, depth, w, screen->root, x, y, width, height, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual, mask,
                      values.data());

    const xcb_atom_t utf8 = atom(c, "UTF8_STRING");
    if (!title.empty()) set(c, w, "_NET_WM_NAME", utf8, 8, title.data(), title.size());
    if (!wmName.empty()) set(c, w, "WM_NAME", XCB_ATOM_STRING, 8, wmName.data(), wmName.size());
    if (usePid) {
        std::uint32_t p = static_cast<std::uint32_t>(pid);
        set(c, w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &p, 1);
    }
    if (machine.empty()) {
        char host[HOST_NAME_MAX + 1] = {};
        gethostname(host, sizeof host - 1);
        machine = host;
    }
    set(c, w, "WM_CLIENT_MACHINE", XCB_ATOM_STRING, 8, machine.data(), machine.size());
    if (transient) set(c, w, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, 32, &screen->root, 1);
    if (!type.empty()) {
        xcb_atom_t t = atom(c, ("_NET_WM_WINDOW_TYPE_" + type).c_str());
        set(c, w, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM, 32, &t, 1);
    }
    if (hiddenState) {
        xcb_atom_t h = atom(c, "_NET_WM_STATE_HIDDEN");
        set(c, w, "_NET_WM_STATE", XCB_ATOM_ATOM, 32, &h, 1);
    }
    if (desktop != -2) {
        std::uint32_t d = static_cast<std::uint32_t>(desktop);
        set(c, w, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL, 32, &d, 1);
    }
    if (mapped) xcb_map_window(c, w);
    sync(c);
    std::printf("%u\n", w);
    std::fflush(stdout);
    while (hold) pause();

    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        unsigned wNew = 0, hNew = 0;
        if (std::sscanf(line, "resize %u %u", &wNew, &hNew) == 2) {
            const std::uint32_t size[] = {wNew, hNew};
            xcb_configure_window(c, w, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
        } else if (std::strncmp(line, "unmap", 5) == 0) {
            xcb_unmap_window(c, w);
        } else if (std::strncmp(line, "map", 3) == 0) {
            xcb_map_window(c, w);
        }
        sync(c);
        std::printf("ok\n");
        std::fflush(stdout);
    }
    xcb_disconnect(c);
    return 0;
}
