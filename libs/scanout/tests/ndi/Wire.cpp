/*
 * Carries messages over loopback TCP as a fixed header followed by its payload. A receiver reads
 * the header with readAll, then as many bytes as it announces, and can compare checksum over them
 * with the header's check. The header travels as raw memory, so both ends need the same struct
 * layout and byte order.
 */
#include "Wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qn::nditest {

std::uint64_t checksum(const std::uint8_t* data, std::size_t bytes) {
    std::uint64_t hash = 1469598103934665603ull;
    // Eight bytes at a time: a 1080p picture is checked on every read.
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t word;
        // memcpy because data may not be aligned for a 64-bit load.
        std::memcpy(&word, data + i, 8);
        hash = (hash ^ word) * 1099511628211ull;
    }
    // The tail goes in byte by byte: 20 bytes make two words and four single steps.
    for (; i < bytes; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

bool writeAll(int fd, const void* data, std::size_t bytes) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (bytes > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd, p, bytes, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= std::size_t(n);
    }
    return true;
}

bool readAll(int fd, void* data, std::size_t bytes, int timeoutMs) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (bytes > 0) {
        pollfd waitFor{fd, POLLIN, 0};
        // Each wait gets the full timeout: with 1000 ms, three pieces 900 ms apart still succeed.
        const int ready = ::poll(&waitFor, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, p, bytes, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= std::size_t(n);
    }
    return true;
}

bool sendMessage(int fd, Header header, const void* payload) {
    // The caller sets header.bytes first; at 0 the payload is never read.
    header.check = checksum(static_cast<const std::uint8_t*>(payload), std::size_t(header.bytes));
    return writeAll(fd, &header, sizeof header) && writeAll(fd, payload, std::size_t(header.bytes));
}

int connectTo(const std::string& url, int timeoutMs) {
    const std::size_t colon = url.rfind(':');
    if (colon == std::string::npos) return -1;
    const std::string host = url.substr(0, colon);
    const int port = std::atoi(url.c_str() + colon + 1);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The cast wraps 70000 to 4464, but the check below tests the uncut port.
    address.sin_port = htons(std::uint16_t(port));
    // Loopback only: the runtime never reaches another machine.
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        (ntohl(address.sin_addr.s_addr) >> 24) != 127)
        return -1;
    // Non-blocking only so that poll can bound the connect; blocking mode returns afterwards,
    // since writeAll treats EAGAIN as failure.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        pollfd waitFor{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded.
        if (errno != EINPROGRESS || ::poll(&waitFor, 1, timeoutMs) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

} // namespace qn::nditest
