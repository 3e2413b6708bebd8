#pragma once

// The "channel" section of config.json and of configuration documents.
// Until the channel library's ChannelConfig joins, the section is kept as
// its JSON value, read and written as it stands; the few members the
// application itself uses are reached through the accessors below. Swapping
// in the real record means changing this header and ChannelSection.cpp only.

#include <qn/web/Json.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lumoranative {

struct ChannelConfig {
    qn::web::Json json = qn::web::Json::object();
};

// id "main", name "Lumora", source "lumora", format "1080p50", one NDI
// output "o1" named "Lumora Native", the Lumora server on 0.0.0.0:6610.
ChannelConfig newChannelConfig();

// Members of the value replace the base's; members of its "lumora" object
// replace only those of the base's "lumora". Empty, with the reason, when
// the value is not an object or a member the application relies on is of
// the wrong kind.
std::optional<ChannelConfig> parseChannelConfig(const qn::web::Json& value, const ChannelConfig& base,
                                                std::string* error);

qn::web::Json channelConfigToJson(const ChannelConfig& channel);

std::string channelId(const ChannelConfig& channel);
std::string channelSource(const ChannelConfig& channel);
std::string lumoraFolder(const ChannelConfig& channel);
void setLumoraFolder(ChannelConfig& channel, const std::string& folder);
std::uint16_t lumoraPort(const ChannelConfig& channel);

// Sets id "main" and source "lumora".
void pinMainChannel(ChannelConfig& channel);

// "Lumora port {} is the port of this application's control server" when
// the channel's client-program port is the control port, else empty.
std::string lumoraPortConflict(const ChannelConfig& channel, std::uint16_t controlPort);

} // namespace lumoranative
