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

    // How pages hand over their pictures: the engine's screencast, each
    // picture matched to its begin frame, with a screenshot per begin frame
    // where the screencast stays silent; or a screenshot per begin frame
    // from the start.
    enum class Pictures { screencast, screenshots };
    Pictures pictures = Pictures::screencast;
    // The screencast path without asking the engine for its screencast: an
    // engine whose screencast gives nothing (for tests of the fallback).
    bool leaveScreencastOff = false;
};

void setEngineOptions(EngineOptions options);
EngineOptions engineOptions();

// The helper that setEngineOptions names, or the one next to this program.
std::filesystem::path helperPath(const EngineOptions& options);

// The switches every engine process gets, in order, before the per-browser
// ones (pipe, profile, begin-frame control).
std::vector<std::string> engineSwitches(const EngineOptions& options, bool runningAsRoot);

} // namespace qn::browser
