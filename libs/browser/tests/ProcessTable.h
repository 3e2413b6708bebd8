#pragma once

// The system's process table as /proc shows it, for the tests that look for
// (and kill) the engine's processes.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace qn::test {

// Every process and its parent.
inline std::map<pid_t, pid_t> processParents() {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (command) state parent ...": the command may hold blanks.
        std::ifstream in(entry.path() / "stat", std::ios::binary);
        const std::string stat(std::istreambuf_iterator<char>(in), {});
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents[std::stoi(name)] = parent;
    }
    return parents;
}

// The process's command line, its arguments separated by blanks; empty when it is gone.
inline std::string processCommandLine(pid_t pid) {
    std::ifstream in(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
    std::string line(std::istreambuf_iterator<char>(in), {});
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

} // namespace qn::test
