#include "lumoranative/ChannelSection.h"

#include <fmt/format.h>

namespace lumoranative {

std::optional<ChannelConfig> parseChannelConfig(const qn::web::Json& value, const ChannelConfig& base,
                                                std::string* error) {
    std::string message;
    auto parsed = qn::channel::parseChannelConfig(value, base, message);
    if (!parsed && error) *error = message;
    return parsed;
}

std::string channelId(const ChannelConfig& channel) { return channel.id; }
std::string channelSource(const ChannelConfig& channel) { return channel.source; }
std::string lumoraFolder(const ChannelConfig& channel) { return channel.lumora.folder; }
void setLumoraFolder(ChannelConfig& channel, const std::string& folder) { channel.lumora.folder = folder; }
std::uint16_t lumoraPort(const ChannelConfig& channel) { return channel.lumora.port; }

void pinMainChannel(ChannelConfig& channel) {
    channel.id = "main";
    channel.source = "lumora";
}

std::string lumoraPortConflict(const ChannelConfig& channel, std::uint16_t controlPort) {
    if (channel.lumora.port != controlPort) return {};
    return fmt::format("Lumora port {} is the port of this application's control server", channel.lumora.port);
}

} // namespace lumoranative
