#include "EngineWindows.h"

#include <QSocketNotifier>

#include <xcb/xcb.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace lumoranative::cefhost {

struct EngineWindows::State {
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    std::function<void(std::uint32_t)> onConfigured;
    std::unique_ptr<QSocketNotifier> notifier;

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                            nullptr);
        if (!reply) return XCB_ATOM_NONE;
        const xcb_atom_t a = reply->atom;
        std::free(reply);
        return a;
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t w, xcb_atom_t property, xcb_atom_t type) {
        std::vector<std::uint32_t> out;
        auto* reply = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, type, 0, 4096), nullptr);
        if (!reply) return out;
        if (reply->format == 32) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            out.assign(v, v + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return out;
    }

    // The root's children that are shown and left to a window manager: not
    // the engine's hidden leader window, nor its menus and tooltips.
    std::vector<std::uint32_t> shownTopLevels() {
        std::vector<std::uint32_t> out;
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
        if (!tree) return out;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int count = xcb_query_tree_children_length(tree);
        std::vector<xcb_get_window_attributes_cookie_t> asked;
        for (int i = 0; i < count; ++i) asked.push_back(xcb_get_window_attributes(c, children[i]));
        for (int i = 0; i < count; ++i) {
            auto* attrs = xcb_get_window_attributes_reply(c, asked[static_cast<std::size_t>(i)], nullptr);
            if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && !attrs->override_redirect) out.push_back(children[i]);
            std::free(attrs);
        }
        std::free(tree);
        return out;
    }

    void drain() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            if ((e->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY && onConfigured)
                onConfigured(reinterpret_cast<xcb_configure_notify_event_t*>(e)->window);
            std::free(e);
        }
    }
};

EngineWindows::EngineWindows(std::function<void(std::uint32_t)> onConfigured) : state_(std::make_unique<State>()) {
    state_->onConfigured = std::move(onConfigured);
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    state_->c = c;
    state_->root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    state_->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(state_->notifier.get(), &QSocketNotifier::activated, [s = state_.get()] { s->drain(); });
}

EngineWindows::~EngineWindows() {
    state_->notifier.reset();
    if (state_->c) xcb_disconnect(state_->c);
}

bool EngineWindows::connected() const { return state_->c != nullptr; }

std::uint32_t EngineWindows::find(pid_t pid, const ScreenRect& bounds, const std::set<std::uint32_t>& taken,
                                  long within) {
    State& s = *state_;
    if (!s.c) return 0;
    const xcb_atom_t clientList = s.atom("_NET_CLIENT_LIST");
    const xcb_atom_t wmPid = s.atom("_NET_WM_PID");
    const auto nearest = [&](const std::vector<std::uint32_t>& windows) {
        std::uint32_t best = 0;
        long bestDistance = LONG_MAX;
        for (const std::uint32_t w : windows) {
            if (taken.count(w)) continue;
            const auto pids = s.cardinals(w, wmPid, XCB_ATOM_CARDINAL);
            if (pids.empty() || static_cast<pid_t>(pids[0]) != pid) continue;
            auto* geometry = xcb_get_geometry_reply(s.c, xcb_get_geometry(s.c, w), nullptr);
            auto* at = xcb_translate_coordinates_reply(s.c, xcb_translate_coordinates(s.c, w, s.root, 0, 0), nullptr);
            if (geometry && at) {
                const long d = std::labs(at->dst_x - bounds.x) + std::labs(at->dst_y - bounds.y) +
                               std::labs(long{geometry->width} - bounds.width) +
                               std::labs(long{geometry->height} - bounds.height);
                if (d < bestDistance && (within < 0 || d <= within)) {
                    bestDistance = d;
                    best = w;
                }
            }
            std::free(geometry);
            std::free(at);
        }
        return best;
    };
    std::uint32_t best = nearest(s.cardinals(s.root, clientList, XCB_ATOM_WINDOW));
    // Only a window manager keeps the client list; without one the engine's
    // windows are the root's own shown children.
    if (!best) best = nearest(s.shownTopLevels());
    // Replies may have brought events along that the socket will not signal again.
    s.drain();
    return best;
}

std::optional<std::pair<int, int>> EngineWindows::size(std::uint32_t window) {
    State& s = *state_;
    if (!s.c || !window) return std::nullopt;
    auto* geometry = xcb_get_geometry_reply(s.c, xcb_get_geometry(s.c, window), nullptr);
    s.drain();
    if (!geometry) return std::nullopt;
    const std::pair<int, int> out{geometry->width, geometry->height};
    std::free(geometry);
    return out;
}

void EngineWindows::watch(std::uint32_t window) {
    if (!state_->c || !window) return;
    const std::uint32_t mask[] = {XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_change_window_attributes(state_->c, window, XCB_CW_EVENT_MASK, mask);
    xcb_flush(state_->c);
    state_->drain();
}

void EngineWindows::setMinimumSize(std::uint32_t window, int width, int height) {
    State& s = *state_;
    if (!s.c || !window) return;
    // WM_NORMAL_HINTS: flags, then x, y, w, h, min w, min h, ... (18 words).
    auto hints = s.cardinals(window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS);
    hints.resize(18, 0);
    hints[0] |= 16u; // PMinSize
    hints[5] = static_cast<std::uint32_t>(width);
    hints[6] = static_cast<std::uint32_t>(height);
    xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints.data());
    xcb_flush(s.c);
}

void EngineWindows::activate(std::uint32_t window) {
    State& s = *state_;
    if (!s.c || !window) return;
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = s.atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // from a pager: the window manager obeys
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(s.c, 0, s.root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_map_window(s.c, window);
    xcb_flush(s.c);
}

} // namespace lumoranative::cefhost
