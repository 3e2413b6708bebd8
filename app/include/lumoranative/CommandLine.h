#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace lumoranative {

struct CommandLineOptions {
    std::filesystem::path configPath;     // "--config"; empty: data folder / "config.json"
    std::filesystem::path webRoot;        // "--web-root"; empty: the embedded files
    std::optional<std::uint16_t> port;    // "--port"
    std::optional<std::string> bindAddress; // "--bind"
    std::optional<bool> gpu;              // "--gpu" / "--no-gpu"
    bool showWindow = true;               // "--hidden" clears it
    std::string instance;                 // "--instance"
    std::filesystem::path file;           // first positional argument, absolute
};

inline constexpr const char* productTitle = "Varnel Lumora Native 26.11.4";

// Reads the process's arguments. False: end the program with exit code 1.
bool parseCommandLine(CommandLineOptions& options);

// The same over given arguments (without the program name), writing usage
// to out and errors to err.
bool parseCommandLine(CommandLineOptions& options, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err);

// The base data folder: local application data / "Varnel" / "LumoraNative",
// or that relative path when the known folder cannot be had.
std::filesystem::path baseDataFolder();

std::string usageText(const std::filesystem::path& defaultSettingsFile);
void printUsage();

} // namespace lumoranative
