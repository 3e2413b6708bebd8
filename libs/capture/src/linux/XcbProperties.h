#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Small helpers over xcb for reading window properties and owning replies.
namespace qn::capture::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

// An open connection of this thread; null when no display answered.
struct Connection {
    explicit Connection(const char* display = nullptr);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    xcb_connection_t* get() const { return conn; }
    explicit operator bool() const { return conn != nullptr; }

    xcb_connection_t* conn = nullptr;
};

xcb_window_t rootOf(xcb_connection_t* c);

// Interns many names with one round trip; unknown names give XCB_NONE when onlyIfExists.
std::vector<xcb_atom_t> internAtoms(xcb_connection_t* c, const std::vector<const char*>& names,
                                    bool onlyIfExists = false);

struct Property {
    xcb_atom_t type = XCB_NONE;
    std::uint8_t format = 0;
    std::vector<std::uint8_t> bytes;

    std::vector<std::uint32_t> values32() const;
    std::string text() const { return std::string(bytes.begin(), bytes.end()); }
};

// The whole property, or none when the window lacks it (or is gone).
std::optional<Property> readProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY);

std::string atomName(xcb_connection_t* c, xcb_atom_t atom);

} // namespace qn::capture::x11
