#include "lumoranative/ChannelSection.h"

#include <fmt/format.h>

namespace lumoranative {
namespace {

constexpr std::uint16_t defaultLumoraPort = 6610;

std::nullopt_t fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
}

} // namespace

ChannelConfig newChannelConfig() {
    using qn::web::Json;
    ChannelConfig c;
    c.json["id"] = "main";
    c.json["name"] = "Lumora";
    c.json["source"] = "lumora";
    c.json["format"] = "1080p50";
    c.json["autoStart"] = true;
    Json output = Json::object();
    output["id"] = "o1";
    output["type"] = "ndi";
    output["enabled"] = true;
    output["name"] = "Lumora Native";
    Json outputs = Json::array();
    outputs.pushBack(std::move(output));
    c.json["outputs"] = std::move(outputs);
    Json lumora = Json::object();
    lumora["bindAddress"] = "0.0.0.0";
    lumora["port"] = defaultLumoraPort;
    lumora["folder"] = "";
    c.json["lumora"] = std::move(lumora);
    return c;
}

std::optional<ChannelConfig> parseChannelConfig(const qn::web::Json& value, const ChannelConfig& base,
                                                std::string* error) {
    if (!value.isObject()) return fail(error, "channel must be an object");
    ChannelConfig c = base;
    if (!c.json.isObject()) c.json = qn::web::Json::object();
    for (const auto& [key, member] : value.members()) {
        if (key == "lumora" && member.isObject() && c.json.get("lumora").isObject()) {
            auto& lumora = c.json["lumora"];
            for (const auto& [innerKey, inner] : member.members()) lumora[innerKey] = inner;
        } else {
            c.json[key] = member;
        }
    }
    for (const char* key : {"id", "source"})
        if (c.json.has(key) && !c.json.get(key).isString()) return fail(error, fmt::format("{} must be a string", key));
    const auto& lumora = c.json.get("lumora");
    if (c.json.has("lumora") && !lumora.isObject()) return fail(error, "lumora must be an object");
    if (lumora.has("folder") && !lumora.get("folder").isString()) return fail(error, "lumora folder must be a string");
    if (lumora.has("port")) {
        const auto& port = lumora.get("port");
        const auto n = port.asInt(0);
        if (!port.isNumber() || n < 1 || n > 65535) return fail(error, "Lumora port must be 1..65535");
    }
    return c;
}

qn::web::Json channelConfigToJson(const ChannelConfig& channel) { return channel.json; }

std::string channelId(const ChannelConfig& channel) { return channel.json.getString("id", ""); }
std::string channelSource(const ChannelConfig& channel) { return channel.json.getString("source", ""); }

std::string lumoraFolder(const ChannelConfig& channel) {
    return channel.json.get("lumora").getString("folder", "");
}

void setLumoraFolder(ChannelConfig& channel, const std::string& folder) {
    if (!channel.json.isObject()) channel.json = qn::web::Json::object();
    if (!channel.json.get("lumora").isObject()) channel.json["lumora"] = qn::web::Json::object();
    channel.json["lumora"]["folder"] = folder;
}

std::uint16_t lumoraPort(const ChannelConfig& channel) {
    return static_cast<std::uint16_t>(channel.json.get("lumora").getInt("port", defaultLumoraPort));
}

void pinMainChannel(ChannelConfig& channel) {
    if (!channel.json.isObject()) channel.json = qn::web::Json::object();
    channel.json["id"] = "main";
    channel.json["source"] = "lumora";
}

std::string lumoraPortConflict(const ChannelConfig& channel, std::uint16_t controlPort) {
    const auto port = lumoraPort(channel);
    if (port != controlPort) return {};
    return fmt::format("Lumora port {} is the port of this application's control server", port);
}

} // namespace lumoranative
