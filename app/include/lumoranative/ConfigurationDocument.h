#pragma once

#include "lumoranative/AppConfig.h"

#include <qn/web/Json.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lumoranative {

inline constexpr const char* configurationExtension = ".LumoraNativeConfig";
inline constexpr const char* configurationType = "lumoraNativeConfig";

// One show's channel, data sources and graphics settings, in the form the
// settings hold them (absolute paths).
qn::web::Json configurationDocument(const ChannelConfig& channel, const std::vector<DataSourceConfig>& sources,
                                    const GraphicsSettings& graphics);

// The three path members (the layouts folder, the graphics folder, the file
// of each "file" source) made relative to the document's folder where they
// lie inside it; the folder is normalised first.
qn::web::Json makePathsRelative(const qn::web::Json& document, const std::filesystem::path& folder);
// The path members resolved against the folder (used as given).
qn::web::Json makePathsAbsolute(const qn::web::Json& document, const std::filesystem::path& folder);

// One path member; a value left alone comes back exactly as given.
std::string relativeDocumentPath(const std::filesystem::path& folder, const std::string& value);
std::string absoluteDocumentPath(const std::filesystem::path& folder, const std::string& value);

struct ParsedConfiguration {
    std::optional<ChannelConfig> channel;
    std::optional<std::vector<DataSourceConfig>> sources;
    std::optional<GraphicsSettings> graphics;
};

// Reads a document whose paths are already absolute. The channel part is
// merged over baseChannel (the running channel's settings, or those of
// config.json before start). *invalid is set only when the channel's Lumora
// port is the control port.
std::optional<ParsedConfiguration> parseConfiguration(const qn::web::Json& document, const ChannelConfig& baseChannel,
                                                      std::uint16_t controlPort, std::string& error, bool* invalid);

// readJsonFile, then the paths made absolute against the document's folder.
std::optional<qn::web::Json> readConfigurationDocument(const std::filesystem::path& path, std::string* error);

// "Configurations" / "Default.LumoraNativeConfig" in the folder of config.json.
std::filesystem::path defaultConfigurationPath(const std::filesystem::path& configPath);

} // namespace lumoranative
