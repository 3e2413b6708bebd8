#include <qn/capture/CaptureTargets.h>

#include "XcbProperties.h"

#include <qn/browser/EngineProcesses.h>

#include <QString>
#include <xcb/randr.h>
#include <xcb/res.h>

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace qn::capture {
namespace {

enum AtomIndex {
    NetClientList,
    NetWmState,
    NetWmStateHidden,
    NetWmName,
    Utf8String,
    NetWmWindowType,
    NetWmTypeUtility,
    NetWmTypeToolbar,
    NetWmDesktop,
    NetCurrentDesktop,
    NetWmPid,
    AtomCount
};

// The server can name the process of the client that made a window (X-Resource 1.2).
bool serverNamesClientPids(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_res_id);
    if (!ext || !ext->present) return false;
    x11::Reply<xcb_res_query_version_reply_t> version(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    return version && (version->server_major > 1 || (version->server_major == 1 && version->server_minor >= 2));
}

// What one lookup asks the server once.
struct Atoms {
    explicit Atoms(xcb_connection_t* c)
        : list(x11::internAtoms(c,
                                {"_NET_CLIENT_LIST", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_NAME",
                                 "UTF8_STRING", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_UTILITY",
                                 "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_DESKTOP", "_NET_CURRENT_DESKTOP",
                                 "_NET_WM_PID"},
                                true)),
          clientPids(serverNamesClientPids(c)) {}
    xcb_atom_t operator[](AtomIndex i) const { return list[static_cast<std::size_t>(i)]; }
    std::vector<xcb_atom_t> list;
    bool clientPids;
};

bool contains(const std::vector<std::uint32_t>& values, xcb_atom_t atom) {
    return atom != XCB_NONE && std::find(values.begin(), values.end(), atom) != values.end();
}

std::string latin1ToUtf8(const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x80) {
            out += static_cast<char>(ch);
        } else {
            out += static_cast<char>(0xC0 | (ch >> 6));
            out += static_cast<char>(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

std::string stripNuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string titleOf(xcb_connection_t* c, const Atoms& atoms, WindowId window) {
    if (auto name = x11::readProperty(c, window, atoms[NetWmName], atoms[Utf8String])) {
        std::string text = stripNuls(name->text());
        if (!text.empty()) return text;
    }
    auto name = x11::readProperty(c, window, XCB_ATOM_WM_NAME);
    if (!name) return {};
    std::string text = stripNuls(name->text());
    return name->type == XCB_ATOM_STRING ? latin1ToUtf8(text) : text;
}

std::optional<std::uint32_t> cardinal(xcb_connection_t* c, WindowId window, xcb_atom_t property) {
    auto prop = x11::readProperty(c, window, property, XCB_ATOM_CARDINAL);
    if (!prop) return std::nullopt;
    auto values = prop->values32();
    if (values.empty()) return std::nullopt;
    return values.front();
}

// The process of the client that made the window, as the server knows it
// (local clients only).
std::optional<pid_t> creatorPid(xcb_connection_t* c, const Atoms& atoms, WindowId window) {
    if (!atoms.clientPids) return std::nullopt;
    const xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    x11::Reply<xcb_res_query_client_ids_reply_t> reply(
        xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &spec), nullptr));
    if (!reply) return std::nullopt;
    for (auto it = xcb_res_query_client_ids_ids_iterator(reply.get()); it.rem; xcb_res_client_id_value_next(&it)) {
        if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(it.data) >= 1)
            return static_cast<pid_t>(*xcb_res_client_id_value_value(it.data));
    }
    return std::nullopt;
}

bool ourProcess(pid_t pid) {
    return pid == getpid() || browser::isEngineProcess(pid);
}

// Made by this program or one of its browser engines: its output windows
// carry no _NET_WM_PID, and an engine's windows carry the engine's.
bool madeHere(xcb_connection_t* c, const Atoms& atoms, WindowId window) {
    if (auto creator = creatorPid(c, atoms, window); creator && ourProcess(*creator)) return true;
    auto pid = cardinal(c, window, atoms[NetWmPid]);
    return pid && ourProcess(static_cast<pid_t>(*pid));
}

bool capturable(xcb_connection_t* c, const Atoms& atoms, WindowId window) {
    x11::Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
    if (!attrs || attrs->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    if (auto state = x11::readProperty(c, window, atoms[NetWmState], XCB_ATOM_ATOM))
        if (contains(state->values32(), atoms[NetWmStateHidden])) return false;
    if (x11::readProperty(c, window, XCB_ATOM_WM_TRANSIENT_FOR)) return false;
    if (titleOf(c, atoms, window).empty()) return false;
    if (auto type = x11::readProperty(c, window, atoms[NetWmWindowType], XCB_ATOM_ATOM)) {
        auto types = type->values32();
        if (contains(types, atoms[NetWmTypeUtility]) || contains(types, atoms[NetWmTypeToolbar])) return false;
    }
    if (auto desktop = cardinal(c, window, atoms[NetWmDesktop]); desktop && *desktop != 0xFFFFFFFFu) {
        auto current = cardinal(c, x11::rootOf(c), atoms[NetCurrentDesktop]);
        if (current && *current != *desktop) return false;
    }
    return !madeHere(c, atoms, window);
}

std::string hostName() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
    return buffer;
}

std::string processNameOf(xcb_connection_t* c, const Atoms& atoms, WindowId window) {
    auto pid = cardinal(c, window, atoms[NetWmPid]);
    if (!pid || *pid == 0) return {};
    // A pid names a process here only when the client runs on this host.
    auto machine = x11::readProperty(c, window, XCB_ATOM_WM_CLIENT_MACHINE);
    if (!machine) return {};
    const std::string host = hostName();
    if (host.empty() || stripNuls(machine->text()) != host) return {};
    return processFileNameOf(static_cast<pid_t>(*pid));
}

bool matches(xcb_connection_t* c, const Atoms& atoms, WindowId window, const std::string& processNeedle,
             const std::string& titleNeedle) {
    if (!processNeedle.empty() && lowerText(processNameOf(c, atoms, window)) != processNeedle) return false;
    if (!titleNeedle.empty() && lowerText(titleOf(c, atoms, window)).find(titleNeedle) == std::string::npos)
        return false;
    return true;
}

std::vector<WindowId> topLevelWindows(xcb_connection_t* c, const Atoms& atoms) {
    const xcb_window_t root = x11::rootOf(c);
    if (auto list = x11::readProperty(c, root, atoms[NetClientList], XCB_ATOM_WINDOW)) {
        auto windows = list->values32();
        if (!windows.empty()) return windows;
    }
    x11::Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    return {children, children + xcb_query_tree_children_length(tree.get())};
}

bool hasRandr15(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    x11::Reply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

struct Monitor {
    DisplayInfo info;
    std::vector<xcb_randr_output_t> outputs;
};

// The monitors in the server's order, ids set, names not yet; the first counts
// as primary when none is marked.
std::vector<Monitor> monitors(xcb_connection_t* c) {
    std::vector<Monitor> result;
    if (!hasRandr15(c)) return result;
    x11::Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x11::rootOf(c), 1), nullptr));
    if (!reply) return result;
    bool anyPrimary = false;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        Monitor m;
        m.info.id = x11::atomName(c, it.data->name);
        m.info.name = m.info.id;
        m.info.x = it.data->x;
        m.info.y = it.data->y;
        m.info.width = it.data->width;
        m.info.height = it.data->height;
        m.info.primary = it.data->primary != 0;
        anyPrimary = anyPrimary || m.info.primary;
        const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(it.data);
        m.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(it.data));
        result.push_back(std::move(m));
    }
    if (!anyPrimary && !result.empty()) result.front().info.primary = true;
    return result;
}

// The display product name descriptor (tag 0xFC) of an EDID block.
std::string edidMonitorName(const std::vector<std::uint8_t>& edid) {
    if (edid.size() < 128) return {};
    for (std::size_t at = 54; at + 18 <= 126; at += 18) {
        if (edid[at] != 0 || edid[at + 1] != 0 || edid[at + 2] != 0 || edid[at + 3] != 0xFC) continue;
        std::string name;
        for (std::size_t i = at + 5; i < at + 18 && edid[i] != 0x0A; ++i) name += static_cast<char>(edid[i]);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\0')) name.pop_back();
        return latin1ToUtf8(name);
    }
    return {};
}

std::string outputEdidName(xcb_connection_t* c, xcb_randr_output_t output, xcb_atom_t edidAtom) {
    if (edidAtom == XCB_NONE) return {};
    x11::Reply<xcb_randr_get_output_property_reply_t> reply(xcb_randr_get_output_property_reply(
        c, xcb_randr_get_output_property(c, output, edidAtom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256, 0, 0), nullptr));
    if (!reply || reply->format != 8) return {};
    const std::uint8_t* data = xcb_randr_get_output_property_data(reply.get());
    return edidMonitorName({data, data + xcb_randr_get_output_property_data_length(reply.get())});
}

std::vector<std::pair<std::string, std::string>> friendlyNames(xcb_connection_t* c,
                                                               const std::vector<Monitor>& list) {
    std::vector<std::pair<std::string, std::string>> names;
    const xcb_atom_t edid = x11::internAtoms(c, {"EDID"}, true).front();
    for (const Monitor& m : list) {
        if (m.outputs.empty()) continue;
        std::string name = outputEdidName(c, m.outputs.front(), edid);
        if (!name.empty()) names.emplace_back(m.info.id, std::move(name));
    }
    return names;
}

void applyFriendlyNames(std::vector<Monitor>& list, const std::vector<std::pair<std::string, std::string>>& names) {
    for (Monitor& m : list)
        for (const auto& [id, name] : names)
            if (id == m.info.id && !name.empty()) m.info.name = name;
}

} // namespace

std::string lowerText(const std::string& utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toLower().toStdString();
}

WindowId findWindow(xcb_connection_t* c, const scanout::WindowCaptureSettings& settings) {
    if (!c) return 0;
    const Atoms atoms(c);
    const std::string title = lowerText(settings.title);
    const std::string process = lowerText(settings.process);
    for (WindowId window : topLevelWindows(c, atoms))
        if (capturable(c, atoms, window) && matches(c, atoms, window, process, title)) return window;
    return 0;
}

bool isCapturableWindow(xcb_connection_t* c, WindowId window) {
    return c && capturable(c, Atoms(c), window);
}

bool windowMatches(xcb_connection_t* c, WindowId window, const std::string& processNeedle,
                   const std::string& titleNeedle) {
    return c && matches(c, Atoms(c), window, processNeedle, titleNeedle);
}

std::string processFileName(xcb_connection_t* c, WindowId window) {
    return c ? processNameOf(c, Atoms(c), window) : std::string();
}

std::string processFileNameOf(pid_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // The link is read whole however long the path is.
    for (std::size_t size = 256; size <= (1u << 20); size *= 2) {
        std::string buffer(size, '\0');
        const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            const auto slash = buffer.find_last_of('/');
            return slash == std::string::npos ? buffer : buffer.substr(slash + 1);
        }
    }
    return {};
}

std::string windowText(xcb_connection_t* c, WindowId window) {
    return c ? titleOf(c, Atoms(c), window) : std::string();
}

std::optional<DisplayInfo> findDisplay(xcb_connection_t* c, const std::string& monitor) {
    if (!c) return std::nullopt;
    const std::string needle = lowerText(monitor);
    const bool wantPrimary = needle.empty() || needle == "primary";
    auto list = monitors(c);
    for (Monitor& m : list) {
        if ((wantPrimary && m.info.primary) || lowerText(m.info.id) == needle) {
            std::vector<Monitor> one{m};
            applyFriendlyNames(one, friendlyNames(c, one));
            return one.front().info;
        }
    }
    return std::nullopt;
}

std::vector<DisplayInfo> listDisplays(xcb_connection_t* c) {
    std::vector<DisplayInfo> result;
    if (!c) return result;
    auto list = monitors(c);
    applyFriendlyNames(list, friendlyNames(c, list));
    for (Monitor& m : list) result.push_back(std::move(m.info));
    sortDisplays(result);
    return result;
}

std::vector<DisplayInfo> listDisplays() {
    x11::Connection connection;
    return listDisplays(connection.get());
}

void sortDisplays(std::vector<DisplayInfo>& displays) {
    std::stable_sort(displays.begin(), displays.end(), [](const DisplayInfo& a, const DisplayInfo& b) {
        if (a.primary != b.primary) return a.primary;
        return a.x < b.x;
    });
}

std::vector<std::pair<std::string, std::string>> displayFriendlyNames(xcb_connection_t* c) {
    if (!c) return {};
    return friendlyNames(c, monitors(c));
}

} // namespace qn::capture
