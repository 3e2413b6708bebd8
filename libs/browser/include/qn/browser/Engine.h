#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qn::browser {

// How browser engine processes are started, for the whole program.
struct EngineOptions {
    // The program that starts the engine; empty: LumoraNativeHelper next to
    // this executable.
    std::filesystem::path helper;
    // Profiles go to <dataFolder>/cef/<page id>; empty: a temporary folder
    // per browser, removed when it closes.
    std::filesystem::path dataFolder;
    bool gpu = false;
    // Switches from the program's own command line ("--name" or
    // "--name=value"), passed on as they are.
    std::vector<std::string> extraSwitches;
};

void setEngineOptions(EngineOptions options);
EngineOptions engineOptions();

// The helper that setEngineOptions names, or the one next to this program.
std::filesystem::path helperPath(const EngineOptions& options);

// The switches every engine process gets, in order, before the per-browser
// ones (pipe, profile, begin-frame control).
std::vector<std::string> engineSwitches(const EngineOptions& options, bool runningAsRoot);

} // namespace qn::browser
