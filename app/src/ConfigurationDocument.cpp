#include "lumoranative/ConfigurationDocument.h"

#include "lumoranative/CommandLine.h"
#include "lumoranative/JsonFiles.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace lumoranative {

using qn::web::Json;
namespace fs = std::filesystem;

Json configurationDocument(const ChannelConfig& channel, const std::vector<DataSourceConfig>& sources,
                           const GraphicsSettings& graphics) {
    // What belongs to this computer (capture targets, inputs) stays out.
    Json channelJson = channelConfigToJson(channel);
    for (const char* key : {"url", "window", "display", "ndiInput", "sdiInput", "webcam", "stream"})
        if (channelJson.isObject()) channelJson.erase(key);
    Json document = Json::object();
    document["type"] = configurationType;
    document["version"] = 1;
    document["app"] = productTitle;
    document["channel"] = std::move(channelJson);
    document["sources"] = dataSourceConfigsToJson(sources);
    document["graphics"] = graphicsSettingsToJson(graphics);
    return document;
}

namespace {

std::string withoutTrailingSeparators(std::string text, std::size_t keep) {
    while (text.size() > keep && text.back() == '/') text.pop_back();
    return text;
}

using Rule = std::function<std::string(const std::string&)>;

Json rebase(const Json& document, const Rule& rule) {
    Json copy = document;
    if (!copy.isObject()) return copy;
    const auto rebaseMember = [&](Json& object, const char* key) {
        if (object.isObject() && object.get(key).isString()) object[key] = rule(object.get(key).asString(""));
    };
    if (copy.get("channel").isObject() && copy.get("channel").get("lumora").isObject())
        rebaseMember(copy["channel"]["lumora"], "folder");
    if (copy.get("graphics").isObject()) rebaseMember(copy["graphics"], "folder");
    if (copy.get("sources").isArray()) {
        Json sources = Json::array();
        for (const auto& item : copy.get("sources").items()) {
            Json element = item;
            if (element.isObject() && element.get("type").isString() && element.getString("type", "") == "file")
                rebaseMember(element, "filename");
            sources.pushBack(std::move(element));
        }
        copy["sources"] = std::move(sources);
    }
    return copy;
}

} // namespace

std::string relativeDocumentPath(const fs::path& folder, const std::string& value) {
    const auto trimmed = trimSpaces(value);
    if (trimmed.empty()) return value;
    const auto path = fs::path(trimmed).lexically_normal();
    if (!path.is_absolute() || folder.empty()) return value;
    // Compare without trailing separators: "/a/b/" holds what "/a/b" holds.
    const fs::path base = withoutTrailingSeparators(folder.string(), 1);
    const fs::path target = withoutTrailingSeparators(path.string(), 1);
    const auto relative = target.lexically_relative(base);
    if (relative.empty()) return value;
    if (*relative.begin() == "..") return value; // outside the document's folder
    auto text = withoutTrailingSeparators(relative.lexically_normal().string(), 1);
    return text.empty() ? "." : text;
}

std::string absoluteDocumentPath(const fs::path& folder, const std::string& value) {
    const auto trimmed = trimSpaces(value);
    if (trimmed.empty()) return value;
    const fs::path path(trimmed);
    if (path.is_absolute()) return value;
    return withoutTrailingSeparators((folder / path).lexically_normal().string(), 1);
}

Json makePathsRelative(const Json& document, const fs::path& folder) {
    const auto normal = folder.lexically_normal();
    return rebase(document, [&](const std::string& v) { return relativeDocumentPath(normal, v); });
}

Json makePathsAbsolute(const Json& document, const fs::path& folder) {
    return rebase(document, [&](const std::string& v) { return absoluteDocumentPath(folder, v); });
}

std::optional<ParsedConfiguration> parseConfiguration(const Json& document, const ChannelConfig& baseChannel,
                                                      std::uint16_t controlPort, std::string& error, bool* invalid) {
    if (invalid) *invalid = false;
    if (!document.isObject()) {
        error = "the file is not a Lumora Native configuration";
        return std::nullopt;
    }
    const auto type = document.getString("type", "");
    if (!type.empty() && type != configurationType) {
        error = fmt::format("the file is not a Lumora Native configuration (its type is '{}')", type);
        return std::nullopt;
    }
    const auto& channel = document.get("channel");
    const auto& sources = document.get("sources");
    const auto& graphics = document.get("graphics");
    if (!channel.isObject() && !sources.isArray() && !graphics.isObject()) {
        error = "the file has no channel, data sources or graphics settings";
        return std::nullopt;
    }
    ParsedConfiguration parsed;
    if (channel.isObject()) {
        std::string message;
        auto merged = parseChannelConfig(channel, baseChannel, &message);
        if (!merged) {
            error = "channel: " + message;
            return std::nullopt;
        }
        pinMainChannel(*merged);
        if (auto conflict = lumoraPortConflict(*merged, controlPort); !conflict.empty()) {
            if (invalid) *invalid = true;
            error = std::move(conflict);
            return std::nullopt;
        }
        parsed.channel = std::move(*merged);
    }
    if (sources.isArray()) {
        std::vector<DataSourceConfig> list;
        std::size_t position = 0;
        for (const auto& item : sources.items()) {
            ++position;
            std::string message;
            auto source = parseDataSourceConfig(item, DataSourceConfig{}, &message);
            if (!source) {
                error = fmt::format("data source {}: {}", position, message);
                return std::nullopt;
            }
            if (std::any_of(list.begin(), list.end(), [&](const DataSourceConfig& s) { return s.name == source->name; })) {
                error = fmt::format("there are two data sources named '{}'", source->name);
                return std::nullopt;
            }
            list.push_back(std::move(*source));
        }
        parsed.sources = std::move(list);
    }
    if (graphics.isObject()) {
        std::string message;
        auto settings = parseGraphicsSettings(graphics, GraphicsSettings{}, &message);
        if (!settings) {
            error = "graphics: " + message;
            return std::nullopt;
        }
        parsed.graphics = std::move(*settings);
    }
    return parsed;
}

std::optional<Json> readConfigurationDocument(const fs::path& path, std::string* error) {
    auto document = readJsonFile(path, error);
    if (!document) return std::nullopt;
    return makePathsAbsolute(*document, path.parent_path());
}

fs::path defaultConfigurationPath(const fs::path& configPath) {
    return configPath.parent_path() / "Configurations" / (std::string("Default") + configurationExtension);
}

} // namespace lumoranative
