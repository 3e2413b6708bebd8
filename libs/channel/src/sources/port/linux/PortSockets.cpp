// TCP and UDP connections of the port source, on poll (descriptor numbers
// above 1023 are common in this program).

#include "../PortConnections.h"
#include "../PortLines.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace qn::channel {
namespace {

// The longest single poll. The loops ask stopping() between polls, so a stop is noticed within
// about 200 ms even when nothing arrives.
constexpr int roundMs = 200;
// Counted for each address: a host name with three silent addresses can take about 15 s.
constexpr int connectTimeoutMs = 5000;
constexpr std::size_t maxClients = 60;

// Owns one descriptor and closes it once: moving leaves -1 behind, and negative values are not
// closed.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() { reset(); }
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        // Moving onto itself would otherwise close the descriptor first and end with -1.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool setBlocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

// Readable within one round; false on a time-out.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, roundMs);
    // poll also counts an error or hang-up, so true may mean that recv will return the end or an
    // error rather than data. An interrupted poll gives false, and the caller tries again.
    return n > 0;
}

LineSplitter splitterFor(PortLink& link) {
    // Each call makes a fresh splitter, so half a line from one connection is not joined to the
    // next. The callback holds link by reference, so link must outlive the splitter.
    return LineSplitter(link.settings().port.lineEnd, [&link](std::span<const std::uint8_t> line) { link.line(line); });
}

// The code of a connect that did not complete; 0 once connected.
int connectTo(PortLink& link, const addrinfo& address, Socket& out) {
    // Non-blocking, so that connect returns at once and the wait below can watch for a stop and
    // the deadline.
    Socket s(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
    if (s.get() < 0) return errno;
    if (::connect(s.get(), address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return errno;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectTimeoutMs);
        while (true) {
            // A stop gives the same code as a time-out; the caller asks stopping() before it turns
            // the code into a message.
            if (link.stopping() || std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
            pollfd p{s.get(), POLLOUT, 0};
            const int n = ::poll(&p, 1, roundMs);
            if (n < 0 && errno != EINTR) return errno;
            if (n > 0) break;
        }
        int code = 0;
        socklen_t size = sizeof code;
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &code, &size) != 0) return errno;
        if (code != 0) return code;
    }
    setBlocking(s.get(), true);
    // out is filled only on success, so the caller can tell failure by its descriptor being -1.
    out = std::move(s);
    return 0;
}

std::string clientsText(std::uint16_t port, std::size_t count) {
    return fmt::format("Listening on TCP port {} · {} client{}", port, count, count == 1 ? "" : "s");
}

} // namespace

std::string socketErrorText(int code) {
    switch (code) {
    case EADDRINUSE: return "the port is used by another program";
    case ENETUNREACH: return "the host is unreachable";
    case ECONNRESET: return "the connection was reset";
    case ETIMEDOUT: return "no answer (timeout)";
    case ECONNREFUSED: return "the connection was refused";
    case EHOSTUNREACH: return "the host is unreachable";
    default: return fmt::format("socket error {}", code);
    }
}

std::string runTcpClientConnection(PortLink& link) {
    const auto& port = link.settings().port;
    const std::string target = fmt::format("{}:{}", port.host, port.port);
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted; the loop below tries them in the order given and
    // keeps the first that connects.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port.port);
    if (::getaddrinfo(port.host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        return fmt::format("Unable to connect to {}: the host name is unknown", target);
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);

    link.status("waiting", "Connecting to " + target);
    Socket socket;
    int lastError = ECONNREFUSED;
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        if (link.stopping()) return {};
        lastError = connectTo(link, *a, socket);
        if (lastError == 0) break;
    }
    if (socket.get() < 0) {
        if (link.stopping()) return {};
        return fmt::format("Unable to connect to {}: {}", target, socketErrorText(lastError));
    }
    // Keep-alive probes let the system notice a peer that vanished without closing; otherwise the
    // loop would wait for data that never comes.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    link.report("Connected to " + target);

    LineSplitter splitter = splitterFor(link);
    std::vector<std::uint8_t> buffer(16384);
    while (!link.stopping()) {
        if (!readable(socket.get())) continue;
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero is an orderly close, negative an error; both end the connection, and an unfinished
        // line goes with the splitter.
        if (n <= 0) return fmt::format("{} closed the connection", target);
        splitter.feed(std::span(buffer.data(), static_cast<std::size_t>(n)));
    }
    return {};
}

std::string runTcpServerConnection(PortLink& link) {
    const auto& settings = link.settings().port;
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return "socket() failed";
    // No SO_REUSEADDR: a second listener on the port must fail, as an
    // exclusive address does.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(settings.port);
    // listen is skipped when bind fails, so errno below belongs to the call that failed.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 8) != 0)
        return fmt::format("Unable to listen on TCP port {}: {}", settings.port, socketErrorText(errno));

    struct Client {
        Socket socket;
        LineSplitter splitter;
    };
    std::vector<std::unique_ptr<Client>> clients;
    link.report(clientsText(settings.port, 0));
    std::vector<std::uint8_t> buffer(16384);
    std::vector<pollfd> set;
    while (!link.stopping()) {
        set.clear();
        set.push_back({listener.get(), POLLIN, 0});
        // The listener has entry 0, client i entry i + 1.
        for (const auto& c : clients) set.push_back({c->socket.get(), POLLIN, 0});
        const int n = ::poll(set.data(), set.size(), roundMs);
        if (n <= 0) continue;
        bool countChanged = false;
        // Clients first, by the set taken before the accept.
        std::size_t index = 0;
        // index advances even when a client is erased, and so stays in step with set. If B of A,
        // B, C closes, erase leaves the iterator at C while index becomes 2, and set[3] is C's
        // entry.
        for (auto it = clients.begin(); it != clients.end(); ++index) {
            if (!(set[index + 1].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++it;
                continue;
            }
            const ssize_t got = ::recv((*it)->socket.get(), buffer.data(), buffer.size(), 0);
            if (got > 0) {
                (*it)->splitter.feed(std::span(buffer.data(), static_cast<std::size_t>(got)));
                ++it;
            } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                ++it;
            } else {
                it = clients.erase(it);
                countChanged = true;
            }
        }
        if (countChanged) link.report(clientsText(settings.port, clients.size()));
        // One accept a round; further peers wait in the backlog and make the next poll return at
        // once.
        if (set[0].revents & POLLIN) {
            Socket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // With 60 clients the new socket is closed at the end of this block; accepting it
            // still takes it out of the backlog, where it would wake every poll.
            if (accepted.get() >= 0 && clients.size() < maxClients) {
                clients.push_back(std::make_unique<Client>(Client{std::move(accepted), splitterFor(link)}));
                link.report(clientsText(settings.port, clients.size()));
            }
        }
    }
    return {};
}

std::string runUdpReceiverConnection(PortLink& link) {
    const auto& settings = link.settings().port;
    std::vector<std::string> allowed;
    if (!settings.fromHost.empty()) {
        addrinfo hints{};
        // IPv4 only, like the socket below, so the addresses can be compared with those of the
        // senders.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(settings.fromHost.c_str(), nullptr, &hints, &found) == 0) {
            for (const addrinfo* a = found; a; a = a->ai_next) {
                char text[INET_ADDRSTRLEN] = {};
                const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
                if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) allowed.emplace_back(text);
            }
            ::freeaddrinfo(found);
        }
        // An empty list lets every sender through, so an unresolved host must end here instead.
        if (allowed.empty()) return fmt::format("The host {} (only from it) is unknown", settings.fromHost);
    }
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return "socket() failed";
    // On Linux this lets several UDP sockets that all set it bind the same port.
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(settings.port);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fmt::format("Unable to receive on UDP port {}: {}", settings.port, socketErrorText(errno));

    link.report(fmt::format("Receiving on UDP port {}", settings.port));
    LineSplitter splitter = splitterFor(link);
    // Room for a full read of 65536 bytes plus the line end that may be added behind it.
    std::vector<std::uint8_t> buffer(65536 + settings.lineEnd.size());
    while (!link.stopping()) {
        if (!readable(socket.get())) continue;
        sockaddr_in from{};
        socklen_t fromSize = sizeof from;
        const ssize_t n =
            ::recvfrom(socket.get(), buffer.data(), 65536, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
        if (n < 0) continue;
        if (!allowed.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            if (std::find(allowed.begin(), allowed.end(), text) == allowed.end()) continue;
        }
        std::size_t size = static_cast<std::size_t>(n);
        // Makes each datagram end a line: "42" with line end "\r\n" becomes four bytes and gives
        // the line "42". Without it, a line may run over several datagrams.
        if (settings.lineEndOnPacket) {
            std::copy(settings.lineEnd.begin(), settings.lineEnd.end(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
            size += settings.lineEnd.size();
        }
        splitter.feed(std::span(buffer.data(), size));
    }
    return {};
}

} // namespace qn::channel
