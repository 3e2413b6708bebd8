// Opening addresses and files through xdg-open, always with an argument
// vector: the target is one argument and never reaches a shell of ours.
#include "lumoranative/DesktopShell.h"

#include <qn/web/Log.h>

#include <gio/gio.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace lumoranative {
namespace {

bool spawnDetached(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Our sockets, locks and pipes stay ours.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        qn::logWarn("Could not start {}: {}", argv[0], std::strerror(rc));
        return false;
    }
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

// The file manager's own "show this item" over the session bus. Only with a
// session bus address: without one, GIO would try to launch a bus.
bool showItemInFileManager(const std::filesystem::path& path) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
    bool ok = false;
    if (uri) {
        const gchar* uris[] = {uri, nullptr};
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ok = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        g_free(uri);
    }
    g_object_unref(bus);
    return ok;
}

} // namespace

void openInShell(std::string_view target) {
    std::string arg(target);
    // xdg-open would take a leading "-" as an option of its own.
    if (!arg.empty() && arg.front() == '-') arg = "./" + arg;
    spawnDetached({"xdg-open", arg});
}

void revealInExplorer(const std::filesystem::path& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        openInShell(path.string());
        return;
    }
    if (showItemInFileManager(path)) return;
    const auto folder = std::filesystem::absolute(path, ec).parent_path();
    if (!folder.empty() && std::filesystem::is_directory(folder, ec)) openInShell(folder.string());
}

} // namespace lumoranative
