#include "lumoranative/DesktopShell.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace lumoranative {

std::vector<std::string> commandLineArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    if (!args.empty()) args.erase(args.begin());
    return args;
}

namespace {

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

} // namespace

std::filesystem::path knownFolderPath(KnownFolder folder) {
    std::filesystem::path path;
    switch (folder) {
    case KnownFolder::localAppData: {
        // A relative XDG_DATA_HOME is invalid and ignored.
        const char* xdg = std::getenv("XDG_DATA_HOME");
        if (xdg && *xdg == '/') {
            path = xdg;
        } else {
            const auto home = homeFolder();
            if (home.empty()) return {};
            path = home / ".local" / "share";
        }
        break;
    }
    case KnownFolder::cache: {
        const char* xdg = std::getenv("XDG_CACHE_HOME");
        if (xdg && *xdg == '/') {
            path = xdg;
        } else {
            const auto home = homeFolder();
            if (home.empty()) return {};
            path = home / ".cache";
        }
        break;
    }
    }
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (!std::filesystem::is_directory(path, ec)) return {};
    return path;
}

std::filesystem::path executablePath() {
    std::string buffer(260, '\0');
    for (;;) {
        const auto got = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (got < 0) return {};
        if (static_cast<std::size_t>(got) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(got));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::filesystem::path helperProgramPath() {
    return executablePath().parent_path() / "LumoraNativeHelper";
}

} // namespace lumoranative
