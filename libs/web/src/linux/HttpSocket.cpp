/*
 * Wraps the Linux calls for IPv4 TCP in free functions that keep no state between calls. A
 * listener is made by openTcpSocket, bindTo and listenOn, in that order, and acceptClient then
 * yields one descriptor per connection. Descriptors are plain ints without an owner object, so the
 * caller has to pass each one to closeSocket. The remaining functions serve the process around the
 * sockets: address checks, host names, the descriptor limit and handing buffer memory back.
 */
#include "linux/HttpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qn::web::net {

std::optional<std::uint32_t> parseIpv4(const std::string& address) {
    // INADDR_ANY is 0, so a result that holds 0 is a valid address. Callers have to test the
    // optional itself, not the value in it.
    if (address.empty() || address == "0.0.0.0" || address == "*") return htonl(INADDR_ANY);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    return parsed.s_addr;
}

Socket openTcpSocket() {
    // Setting close-on-exec at creation leaves no moment in which another thread could fork and
    // exec a child that inherits the socket.
    const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return kNoSocket;
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return s;
}

bool bindTo(Socket socket, std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    // Only the port is converted here: the address comes from parseIpv4 in network order already,
    // and a second swap would bind a different address.
    sa.sin_port = htons(port);
    return ::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool listenOn(Socket socket, int backlog) { return ::listen(socket, backlog) == 0; }

Socket acceptClient(Socket listener, std::string* peer) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    Socket s;
    do {
        s = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return kNoSocket;
    char text[INET_ADDRSTRLEN] = {};
    // The peer pointer may be null, and its string stays as it was when accepting fails.
    if (peer && ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) *peer = text;
    return s;
}

void setNoDelay(Socket socket) {
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setTimeouts(Socket socket, int receiveMs, int sendMs) {
    // A timeval needs whole seconds and the rest in microseconds: 2500 ms becomes 2 s and 500 *
    // 1000 = 500000 us.
    const timeval receive{receiveMs / 1000, (receiveMs % 1000) * 1000};
    const timeval send{sendMs / 1000, (sendMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

long sendSome(Socket socket, const char* data, std::size_t size) {
    ssize_t n;
    do {
        // The kernel may take fewer than size bytes, so the caller has to go on from the returned
        // count.
        n = ::send(socket, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long receiveSome(Socket socket, char* data, std::size_t size) {
    ssize_t n;
    do {
        n = ::recv(socket, data, size, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

int waitReadable(Socket socket, int timeoutMs) {
    pollfd p{socket, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
    } while (n < 0 && errno == EINTR);
    // poll also reports errors and hang-ups that were not asked for, so 1 promises only that the
    // next receive will not block, not that it yields bytes.
    return n < 0 ? -1 : (n > 0 ? 1 : 0);
}

void discardPending(Socket socket) {
    char discard[16'384];
    // Stops after four reads, at most 4 * 16384 = 65536 bytes, so a peer that keeps sending cannot
    // hold the caller here.
    for (int i = 0; i < 4 && ::recv(socket, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
}

bool isIpv4Text(const std::string& text) {
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

bool isIpv6Text(const std::string& text) {
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

std::vector<std::string> machineNames() {
    std::vector<std::string> names;
    char name[256] = {};
    // gethostname need not terminate a name it had to cut; keeping the last byte out of its reach
    // leaves the array's own zero there.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return names;
    names.emplace_back(name);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) == 0) {
        // The resolver puts the canonical name in the first entry only, so the rest of the list is
        // not searched. The comparison avoids listing the same name twice.
        if (found && found->ai_canonname && names.front() != found->ai_canonname)
            names.emplace_back(found->ai_canonname);
        ::freeaddrinfo(found);
    }
    return names;
}

std::uint64_t raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // The local copy changes only when the kernel accepted the new value, so a refused raise
        // returns the old limit. 0 means the limit could not be read.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

void releaseBuffer(std::string& buffer) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    // Start is rounded up and end down to page borders. With 4096-byte pages, a start of 0x1010
    // and a capacity of 0x5000, first is 0x2000 and last 0x6000: four pages. A short buffer gives
    // last <= first and is skipped.
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + buffer.capacity()) & ~(page - 1);
    // Only whole pages inside the block: the heap's own records stay.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    // Swapping frees the block, where clear() would keep its capacity. It must come after madvise,
    // because the freed block belongs to the allocator.
    std::string().swap(buffer);
}

// The descriptor stays open after either shutdown, so closeSocket is still needed.
void shutdownBoth(Socket socket) { ::shutdown(socket, SHUT_RDWR); }
void shutdownSend(Socket socket) { ::shutdown(socket, SHUT_WR); }
void closeSocket(Socket socket) { ::close(socket); }

} // namespace qn::web::net
