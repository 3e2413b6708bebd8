#pragma once

#include "lumoranative/AppConfig.h"
#include "lumoranative/CommandLine.h"

#include <filesystem>
#include <string>

namespace lumoranative {

// "http://<host>:<port>/": localhost for an empty, "0.0.0.0" or "*" bind
// address, else the address itself.
std::string controlUiUrl(const AppConfig& config);

// The control UI address a running instance serves, from the settings file
// it reads (with this run's command-line overrides); the file is only read.
std::string runningInstanceUrl(const CommandLineOptions& options);

// "The configuration \"<name>\" could not be opened: <error>"
std::string configurationMessage(const std::string& fileName, const std::string& error);

// Whether an X display of that name (such as $DISPLAY) can be opened now;
// false for none or an empty name.
bool displayReachable(const char* display);

// "\n\nDetails are in the log files in <data folder>/logs"
std::string logHint(const std::filesystem::path& dataFolder);

} // namespace lumoranative
