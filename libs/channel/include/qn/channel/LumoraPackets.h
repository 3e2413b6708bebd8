#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qn::channel {

// "Tessel.Packets.{name}, Tessel.Packets"
std::string packetTypeName(std::string_view shortName);

// The short type of a packet from a scan of its first 256 bytes, without
// parsing it; empty when there is none.
std::string packetType(std::string_view packet);

// One log line describing a packet: type, layout, element, property...
std::string packetSummary(std::string_view packet);

// A packet's Timestamp: local time with milliseconds and the UTC offset,
// 2025-03-01T14:05:09.042+01:00.
std::string packetTimestamp(std::chrono::system_clock::time_point at);

// Standard base64 with padding, no line breaks.
std::string base64Encode(const std::vector<std::uint8_t>& bytes);

} // namespace qn::channel
