#include "lumoranative/AppConfig.h"

#include "lumoranative/JsonFiles.h"
#include "lumoranative/TextConversion.h"

#include <qn/web/Log.h>
#include <qn/web/Text.h>

#include <algorithm>
#include <system_error>

namespace lumoranative {

using qn::web::Json;

std::optional<GraphicsSettings> parseGraphicsSettings(const Json& value, const GraphicsSettings& base,
                                                      std::string* error) {
    if (!value.isObject()) {
        if (error) *error = "graphics must be an object";
        return std::nullopt;
    }
    GraphicsSettings s = base;
    s.folder = trimSpaces(value.getString("folder", base.folder));
    const auto& amcp = value.get("amcp");
    if (amcp.isObject()) {
        s.amcpEnabled = amcp.getBool("enabled", base.amcpEnabled);
        s.amcpBindAddress = amcp.getString("bindAddress", base.amcpBindAddress);
        if (s.amcpBindAddress.empty() || s.amcpBindAddress == "*") s.amcpBindAddress = "0.0.0.0";
        const auto port = amcp.getInt("port", base.amcpPort);
        if (port < 1 || port > 65535) {
            if (error) *error = "AMCP port must be 1..65535";
            return std::nullopt;
        }
        s.amcpPort = static_cast<std::uint16_t>(port);
    }
    return s;
}

Json graphicsSettingsToJson(const GraphicsSettings& settings) {
    Json amcp = Json::object();
    amcp["enabled"] = settings.amcpEnabled;
    amcp["bindAddress"] = settings.amcpBindAddress;
    amcp["port"] = settings.amcpPort;
    Json g = Json::object();
    g["folder"] = settings.folder;
    g["amcp"] = std::move(amcp);
    return g;
}

namespace {

std::vector<std::string> textList(const Json& value) {
    std::vector<std::string> out;
    for (const auto& item : value.items())
        if (item.isString() && !trimSpaces(item.asString("")).empty()) out.push_back(trimSpaces(item.asString("")));
    return out;
}

Json textListJson(const std::vector<std::string>& texts) {
    Json list = Json::array();
    for (const auto& text : texts) list.pushBack(text);
    return list;
}

std::int32_t clampedCoordinate(const Json& object, const char* key) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(object.getInt(key, 0), -32000, 32000));
}

// The key travels with every request: only over HTTPS, or over plain HTTP
// to this computer (a stand-in service).
bool safeAiEndpoint(const std::string& endpoint) {
    const std::string url = qn::toLower(endpoint);
    if (url.starts_with("https://")) return url.size() > 8;
    if (!url.starts_with("http://")) return false;
    const std::string authority = url.substr(7, url.find_first_of("/?#", 7) - 7);
    if (authority.find('@') != std::string::npos) return false;
    std::string host = authority;
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    const std::string rest = authority.substr(host.size());
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

} // namespace

AppConfig parseAppConfig(const Json& root) {
    AppConfig c;
    c.bindAddress = root.getString("bindAddress", c.bindAddress);
    // A port outside 1..65535 would wrap to some other port: take the default.
    const auto port = root.getInt("port", defaultControlPort);
    if (port >= 1 && port <= 65535) {
        c.port = static_cast<std::uint16_t>(port);
    } else {
        qn::logWarn("Invalid port {} in config, using {}", port, defaultControlPort);
    }
    c.gpu = root.getBool("gpu", c.gpu);
    c.update = qn::update::parseUpdateSettings(root);

    if (root.get("graphics").isObject()) {
        std::string error;
        if (auto g = parseGraphicsSettings(root.get("graphics"), GraphicsSettings{}, &error))
            c.graphics = *g;
        else
            qn::logWarn("Invalid graphics settings in config: {}", error);
    }

    if (const auto& ai = root.get("ai"); ai.isObject()) {
        c.ai.apiKey = ai.getString("apiKey", "");
        c.ai.model = ai.getString("model", defaultAiModel);
        c.ai.endpoint = ai.getString("endpoint", defaultAiEndpoint);
        if (c.ai.endpoint.empty()) c.ai.endpoint = defaultAiEndpoint;
        if (!safeAiEndpoint(c.ai.endpoint)) {
            qn::logWarn("Invalid AI endpoint {} in config (HTTPS, or HTTP on this computer only), using {}",
                        c.ai.endpoint, defaultAiEndpoint);
            c.ai.endpoint = defaultAiEndpoint;
        }
    }

    if (const auto& w = root.get("controlWindow"); w.isObject()) {
        c.controlWindow.x = clampedCoordinate(w, "x");
        c.controlWindow.y = clampedCoordinate(w, "y");
        c.controlWindow.width = clampedCoordinate(w, "width");
        c.controlWindow.height = clampedCoordinate(w, "height");
        c.controlWindow.maximized = w.getBool("maximized", false);
        c.controlWindow.valid = c.controlWindow.width >= 1 && c.controlWindow.height >= 1;
    }

    if (const auto& channel = root.get("channel"); channel.isObject()) {
        Json copy = channel;
        copy["source"] = "lumora";
        std::string error;
        if (auto parsed = parseChannelConfig(copy, c.channel, &error))
            c.channel = std::move(*parsed);
        else
            qn::logWarn("Invalid channel in config, using the default: {}", error);
    }
    pinMainChannel(c.channel);

    if (const auto& configuration = root.get("configuration"); configuration.isObject()) {
        c.configurationFile = configuration.getString("file", "");
        for (const auto& item : configuration.get("recent").items())
            if (item.isString() && !item.asString("").empty()) c.recent.push_back(item.asString(""));
    }

    c.allowedHosts = textList(root.get("allowedHosts"));
    c.allowedOrigins = textList(root.get("allowedOrigins"));

    for (const auto& item : root.get("sources").items()) {
        std::string error;
        auto source = parseDataSourceConfig(item, DataSourceConfig{}, &error);
        if (source && std::any_of(c.sources.begin(), c.sources.end(),
                                  [&](const DataSourceConfig& s) { return s.name == source->name; })) {
            source.reset();
            error = "another source has its name";
        }
        if (!source) {
            qn::logWarn("Skipping invalid source in config: {}", error);
            continue;
        }
        c.sources.push_back(std::move(*source));
    }
    return c;
}

Json appConfigToJson(const AppConfig& config) {
    Json root = Json::object();
    root["bindAddress"] = config.bindAddress;
    root["port"] = config.port;
    root["gpu"] = config.gpu;
    qn::update::writeUpdateSettings(root, config.update);
    root["graphics"] = graphicsSettingsToJson(config.graphics);
    // The key itself lives in protected storage; only the model is written.
    if (!config.ai.apiKey.empty() || config.ai.model != defaultAiModel || config.ai.endpoint != defaultAiEndpoint) {
        Json ai = Json::object();
        ai["model"] = config.ai.model;
        if (config.ai.endpoint != defaultAiEndpoint) ai["endpoint"] = config.ai.endpoint;
        root["ai"] = std::move(ai);
    }
    if (config.controlWindow.valid) {
        Json w = Json::object();
        w["x"] = config.controlWindow.x;
        w["y"] = config.controlWindow.y;
        w["width"] = config.controlWindow.width;
        w["height"] = config.controlWindow.height;
        w["maximized"] = config.controlWindow.maximized;
        root["controlWindow"] = std::move(w);
    }
    root["channel"] = channelConfigToJson(config.channel);
    root["sources"] = dataSourceConfigsToJson(config.sources);
    Json configuration = Json::object();
    configuration["file"] = config.configurationFile;
    Json recent = Json::array();
    for (const auto& r : config.recent) recent.pushBack(r);
    configuration["recent"] = std::move(recent);
    root["configuration"] = std::move(configuration);
    if (!config.allowedHosts.empty()) root["allowedHosts"] = textListJson(config.allowedHosts);
    if (!config.allowedOrigins.empty()) root["allowedOrigins"] = textListJson(config.allowedOrigins);
    return root;
}

std::optional<AppConfig> readAppConfig(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    std::string error;
    auto root = readJsonFile(path, &error);
    if (!root) {
        qn::logError("Config {} is invalid: {}", pathUtf8(path), error);
        return std::nullopt;
    }
    return parseAppConfig(*root);
}

bool writeAppConfig(const std::filesystem::path& path, const AppConfig& config) {
    return writeFileAtomically(path, appConfigToJson(config).dump(2) + "\n");
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
    return pathUtf8(a.lexically_normal()) == pathUtf8(b.lexically_normal());
}

} // namespace lumoranative
