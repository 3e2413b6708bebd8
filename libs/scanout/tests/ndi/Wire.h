#pragma once

// The test runtime's messages between a sender and its receivers on loopback.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qn::nditest {

enum MessageType : std::uint32_t {
    kHello = 1, // receiver → sender: wants frames; payload = receiver name
    kQuery = 2, // finder → sender: which source is this; no payload
    kName = 3,  // sender → finder: payload = source name
    kVideo = 4,
    kAudio = 5,
    kTally = 6, // receiver → sender: values[0] program, values[1] preview
};

constexpr std::uint32_t kMagic = 0x49444e51; // "QNDI"
// Larger payloads are taken as a faulty peer.
constexpr std::uint64_t kMaxPayload = std::uint64_t(16384) * 16384 * 4;

struct Header {
    std::uint32_t magic = kMagic;
    std::uint32_t type = 0;
    std::uint64_t bytes = 0;
    std::uint64_t check = 0; // FNV-1a of the payload
    std::int32_t values[8]{};
    std::int64_t timecode = 0;
};

// Video: values = width, height, FourCC, rate N, rate D, frame format, stride.
// Audio: values = sample rate, channels, samples (planar float, packed).

std::uint64_t checksum(const std::uint8_t* data, std::size_t bytes);

bool writeAll(int fd, const void* data, std::size_t bytes);
// False on end, error or when nothing came within `timeoutMs` of a byte.
bool readAll(int fd, void* data, std::size_t bytes, int timeoutMs);

bool sendMessage(int fd, Header header, const void* payload);

// "127.0.0.1:port" → connected socket, or -1.
int connectTo(const std::string& url, int timeoutMs);

} // namespace qn::nditest
