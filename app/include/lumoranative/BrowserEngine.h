#pragma once

#include <qn/browser/Engine.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The browser engine's start-up in the main program: the sub-process entry,
// the GPU choice, the switches and the engine's initialisation.
namespace lumoranative::cefhost {

// The switch that marks this program started as the engine's sub-process
// program (when LumoraNativeHelper is not beside it).
inline constexpr const char* subProcessSwitch = "--type=engine";

// The sub-process entry: -1 for the program's own start; otherwise the
// process was started to run the engine, which replaces it (the result is
// then only a failure's exit code).
int executeSubProcess(const std::vector<std::string>& args);

// The graphics adapters under the DRM class folder (a folder argument for
// tests). No value: a hardware adapter exists. Otherwise the name of the
// first software-only one ("a software adapter" when it has none), or
// "no graphics adapter".
std::optional<std::string> findSoftwareOnlyAdapter(const std::filesystem::path& drmClassFolder = "/sys/class/drm");

// The browser-process application object: the switches that make pages
// render for broadcast, for the GPU or the software path.
class ScanoutApp {
public:
    explicit ScanoutApp(bool gpu) : gpu_(gpu) {}
    bool gpu() const { return gpu_; }

    // The engine options for the browser process (an empty process type).
    // programArgs: the program's own arguments; the ones that are not its
    // options are engine switches and are passed on ("--site-per-process",
    // "--force-prefers-no-reduced-motion" among them).
    qn::browser::EngineOptions onBeforeCommandLineProcessing(const std::string& processType,
                                                             const std::vector<std::string>& programArgs) const;

private:
    bool gpu_;
};

// The engine's settings as main fills them.
struct EngineSettings {
    std::filesystem::path subprocessPath; // empty: this program itself
    std::filesystem::path dataFolder;     // caches under "cef", the engine's log in "logs"
};

// Sets the engine options for every browser of the process and checks that
// the engine starts (its version answer). False with the reason otherwise.
bool initializeEngine(const EngineSettings& settings, const ScanoutApp& app, const std::vector<std::string>& programArgs,
                      std::string* error);

// Program arguments that are engine switches rather than the program's options.
std::vector<std::string> engineSwitchesOf(const std::vector<std::string>& programArgs);

} // namespace lumoranative::cefhost
