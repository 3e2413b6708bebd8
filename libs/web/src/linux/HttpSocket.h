#pragma once

// Thin POSIX socket calls for the control server. Sends never raise
// SIGPIPE; interrupted calls are retried.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qn::web::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

// "", "0.0.0.0" and "*" mean any address; otherwise dotted IPv4 text.
// The address in network byte order.
std::optional<std::uint32_t> parseIpv4(const std::string& address);

// A TCP socket that may bind a port whose old connections linger in
// TIME_WAIT; Linux still refuses a second bind while the port is held.
Socket openTcpSocket();
bool bindTo(Socket socket, std::uint32_t address, std::uint16_t port);
bool listenOn(Socket socket, int backlog);
// kNoSocket on failure; `peer` gets the dotted IPv4 address.
Socket acceptClient(Socket listener, std::string* peer);

void setNoDelay(Socket socket);
// 0 means no time-out.
void setTimeouts(Socket socket, int receiveMs, int sendMs);

// Bytes sent or received; 0 or less on failure, time-out or end of stream.
long sendSome(Socket socket, const char* data, std::size_t size);
long receiveSome(Socket socket, char* data, std::size_t size);

// 1 when data (or the end of the stream) can be read, 0 after `timeoutMs`,
// -1 on failure. A negative time-out waits without limit.
int waitReadable(Socket socket, int timeoutMs);
// Reads and drops what has arrived, without waiting.
void discardPending(Socket socket);

bool isIpv4Text(const std::string& text);
bool isIpv6Text(const std::string& text);
// This machine's host name and, when the resolver knows it, its fully
// qualified name. May wait for the resolver.
std::vector<std::string> machineNames();

// Raises the soft limit of open descriptors to the hard limit; the limit in
// force afterwards.
std::uint64_t raiseDescriptorLimit();

// Empties `buffer`, giving its pages back to the system first.
void releaseBuffer(std::string& buffer);

void shutdownBoth(Socket socket);
void shutdownSend(Socket socket);
void closeSocket(Socket socket);

} // namespace qn::web::net
