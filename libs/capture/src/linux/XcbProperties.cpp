#include "XcbProperties.h"

#include <cstring>

namespace qn::capture::x11 {

Connection::Connection(const char* display) {
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    conn = c;
}

Connection::~Connection() {
    if (conn) xcb_disconnect(conn);
}

xcb_window_t rootOf(xcb_connection_t* c) {
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

std::vector<xcb_atom_t> internAtoms(xcb_connection_t* c, const std::vector<const char*>& names, bool onlyIfExists) {
    std::vector<xcb_intern_atom_cookie_t> cookies;
    cookies.reserve(names.size());
    for (const char* name : names)
        cookies.push_back(xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    std::vector<xcb_atom_t> atoms;
    atoms.reserve(names.size());
    for (auto cookie : cookies) {
        Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
        atoms.push_back(reply ? reply->atom : XCB_NONE);
    }
    return atoms;
}

std::vector<std::uint32_t> Property::values32() const {
    std::vector<std::uint32_t> out;
    if (format != 32) return out;
    out.resize(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

std::optional<Property> readProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    if (property == XCB_NONE) return std::nullopt;
    Property result;
    std::uint32_t offset = 0; // in 32-bit units
    // Read in pieces until the server says nothing is left, so long values arrive whole.
    for (int piece = 0; piece < 4096; ++piece) {
        Reply<xcb_get_property_reply_t> reply(
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, offset, 16384), nullptr));
        if (!reply || reply->type == XCB_NONE) return std::nullopt;
        result.type = reply->type;
        result.format = reply->format;
        const int length = xcb_get_property_value_length(reply.get());
        const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply.get()));
        result.bytes.insert(result.bytes.end(), data, data + length);
        if (reply->bytes_after == 0) break;
        offset += static_cast<std::uint32_t>(length / 4);
    }
    return result;
}

std::string atomName(xcb_connection_t* c, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

} // namespace qn::capture::x11
