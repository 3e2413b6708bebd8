#include "linux/VideosFolder.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace qn::scanout::platform {
namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// One line of user-dirs.dirs: XDG_VIDEOS_DIR="$HOME/Videos". Only "$HOME/"
// or an absolute path are valid there, as xdg-user-dir reads it.
std::string fromUserDirs(const std::string& home) {
    std::string config = environment("XDG_CONFIG_HOME");
    if (config.empty()) config = home + "/.config";
    std::ifstream file(config + "/user-dirs.dirs");
    std::string line;
    while (std::getline(file, line)) {
        constexpr std::string_view key = "XDG_VIDEOS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) return home + value.substr(5);
        if (!value.empty() && value.front() == '/') return value;
    }
    return {};
}

} // namespace

std::string videosFolder() {
    std::string folder = environment("XDG_VIDEOS_DIR");
    if (!folder.empty()) return folder;
    const std::string home = environment("HOME");
    if (home.empty()) return {};
    folder = fromUserDirs(home);
    return folder.empty() ? home + "/Videos" : folder;
}

} // namespace qn::scanout::platform
