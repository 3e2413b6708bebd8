#pragma once

// The "channel" section of config.json and of configuration documents: the
// channel library's record, with the few accessors the application uses.

#include <qn/channel/ChannelConfig.h>
#include <qn/web/Json.h>

#include <cstdint>
#include <optional>
#include <string>

namespace lumoranative {

using qn::channel::ChannelConfig;
using qn::channel::channelConfigToJson;
using qn::channel::newChannelConfig;

// Merges the value over the base; empty, with the reason, when it does not
// make a valid channel.
std::optional<ChannelConfig> parseChannelConfig(const qn::web::Json& value, const ChannelConfig& base,
                                                std::string* error);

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
