#pragma once

// Looking at windows on an X server from the outside: programs that report
// on them (xwininfo, xprop, xdotool), screen pixels, window manager readiness.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "../../capture/tests/PrivateDisplay.h"

namespace qn::test {

using Clock = std::chrono::steady_clock;

// Runs a program to its end; its standard output.
inline std::string run(std::vector<std::string> args, int* exitCode = nullptr) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while (rc == 0 && (n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = -1;
    if (rc == 0) waitpid(pid, &status, 0);
    if (exitCode) *exitCode = rc == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

inline bool have(const char* program) {
    int code = -1;
    run({"sh", "-c", std::string("command -v ") + program}, &code);
    return code == 0;
}

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool viewable = false;
    bool operator==(const Geometry&) const = default;
};

inline int field(const std::string& text, const std::string& name) {
    const auto at = text.find(name);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size());
}

// Where xwininfo sees the window.
inline Geometry xwininfo(std::uint32_t window) {
    const std::string out = run({"xwininfo", "-id", std::to_string(window)});
    Geometry g;
    g.x = field(out, "Absolute upper-left X:");
    g.y = field(out, "Absolute upper-left Y:");
    g.width = field(out, "Width:");
    g.height = field(out, "Height:");
    g.viewable = out.find("Map State: IsViewable") != std::string::npos;
    return g;
}

template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

class Screen {
public:
    Screen() : c_(xcb_connect(nullptr, nullptr)), root_(xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root) {}
    ~Screen() { xcb_disconnect(c_); }
    xcb_connection_t* connection() { return c_; }

    // Blue, green, red of one screen pixel.
    std::array<int, 3> pixel(int x, int y) {
        std::array<int, 3> out{-1, -1, -1};
        xcb_get_image_reply_t* reply = xcb_get_image_reply(
            c_, xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                              static_cast<std::int16_t>(y), 1, 1, ~0u),
            nullptr);
        if (!reply) return out;
        const std::uint8_t* data = xcb_get_image_data(reply);
        out = {data[0], data[1], data[2]};
        std::free(reply);
        return out;
    }
    bool exists(std::uint32_t window) {
        auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window), nullptr);
        const bool found = reply != nullptr;
        std::free(reply);
        return found;
    }
    bool windowManagerRuns() {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof(name) - 1, name), nullptr);
        if (!atom) return false;
        auto* prop = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, root_, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool found = prop && xcb_get_property_value_length(prop) == 4;
        std::free(prop);
        std::free(atom);
        return found;
    }
    // Openbox announces itself before it takes windows: it runs once a
    // probe window is shown through it.
    bool windowManagerManages() {
        const xcb_window_t probe = xcb_generate_id(c_);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, 0, nullptr);
        bool viewable = false;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!viewable && Clock::now() < deadline) {
            xcb_map_window(c_, probe);
            auto* reply = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, probe), nullptr);
            viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(reply);
            if (!viewable) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        xcb_destroy_window(c_, probe);
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        return viewable;
    }
    // A close request as a window manager sends it.
    void askToClose(std::uint32_t window) {
        auto atom = [&](const char* name) {
            auto* reply = xcb_intern_atom_reply(
                c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t a = reply->atom;
            std::free(reply);
            return a;
        };
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_;
};

} // namespace qn::test
