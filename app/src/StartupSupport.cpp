#include "lumoranative/Startup.h"

#include "lumoranative/SettingsFiles.h"
#include "lumoranative/TextConversion.h"

namespace lumoranative {

std::string controlUiUrl(const AppConfig& config) {
    const std::string& bind = config.bindAddress;
    const std::string host = bind.empty() || bind == "0.0.0.0" || bind == "*" ? std::string("localhost") : bind;
    return "http://" + host + ":" + std::to_string(config.port) + "/";
}

std::string runningInstanceUrl(const CommandLineOptions& options) {
    AppConfig config = readAppConfig(options.configPath).value_or(AppConfig{});
    applyCommandLineOverrides(config, options);
    return controlUiUrl(config);
}

std::string configurationMessage(const std::string& fileName, const std::string& error) {
    return "The configuration \"" + fileName + "\" could not be opened: " + error;
}

std::string logHint(const std::filesystem::path& dataFolder) {
    return "\n\nDetails are in the log files in " + pathUtf8(dataFolder / "logs");
}

} // namespace lumoranative
