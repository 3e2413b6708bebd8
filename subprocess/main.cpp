// LumoraNativeHelper: the program through which LumoraNative starts the
// browser engine. It hands its arguments unchanged to the engine and ends
// with the engine's exit code (the engine takes over this process).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* engineName = "chromium-headless-shell";
constexpr const char* debianEngine = "/usr/lib/chromium/chromium-headless-shell";

std::string ownFolder() {
    std::vector<char> buffer(4096);
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) {
        return {};
    }
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Only the program starts the engine through here: its pages always pass the
// pipe switch, the engine's own sub-processes a "--type=", and the program's
// engine check "--version". Anything else is someone starting the helper by
// hand, which opens nothing.
bool isEngineCommandLine(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--remote-debugging-pipe" || a.rfind("--type=", 0) == 0 || a == "--version") {
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (!isEngineCommandLine(argc, argv)) {
        return -1; // what the engine's entry gives a process that is not one of its own
    }
    std::vector<std::string> candidates;
    std::string folder = ownFolder();
    if (!folder.empty()) {
        candidates.push_back(folder + "/" + engineName);
    }
    candidates.push_back(debianEngine);

    for (const auto& engine : candidates) {
        if (access(engine.c_str(), X_OK) != 0) {
            continue;
        }
        std::vector<char*> args;
        args.push_back(const_cast<char*>(engine.c_str()));
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        execv(engine.c_str(), args.data());
        std::fprintf(stderr, "LumoraNativeHelper: cannot start %s: %s\n", engine.c_str(), std::strerror(errno));
        return 127;
    }
    std::fprintf(stderr, "LumoraNativeHelper: %s not found (next to this program or %s)\n", engineName, debianEngine);
    return 127;
}
