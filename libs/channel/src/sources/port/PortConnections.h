#pragma once

#include <qn/channel/DataSourceConfig.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qn::channel {

// What one connection of a port source needs from the source.
class PortLink {
public:
    virtual ~PortLink() = default;
    virtual const DataSourceConfig& settings() const = 0;
    virtual bool stopping() = 0;
    // "ok" once a record went out, else "waiting" with ", no data yet".
    virtual void report(const std::string& message) = 0;
    virtual void status(const std::string& state, const std::string& message) = 0;
    virtual void line(std::span<const std::uint8_t> bytes) = 0;
};

// Each runs until the connection ends; the reason, empty on a stop.
std::string runSerialConnection(PortLink& link);
std::string runTcpClientConnection(PortLink& link);
std::string runTcpServerConnection(PortLink& link);
std::string runUdpReceiverConnection(PortLink& link);

std::string socketErrorText(int code); // errno
// The serial terminals under `classRoot` (/sys/class/tty) as "/dev/<name>".
std::vector<std::string> listSerialPorts(const std::filesystem::path& classRoot = "/sys/class/tty");

} // namespace qn::channel
