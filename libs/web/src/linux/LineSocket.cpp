/*
 * Does the blocking socket work of a line server and holds the memory for its long lines. listenOn
 * goes from socket to listening port in one call and reports which stage failed; acceptPeer,
 * receive and sendSome then work on raw descriptors that the caller has to close. sendSome never
 * blocks inside send: it waits in short polls and gives up only when the peer has stopped taking
 * bytes. LineArea is the one owner type here and unmaps its memory when destroyed.
 */
#include "LineSocket.h"

#include <algorithm>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qn::web::linesocket {

int listenOn(const std::string& address, std::uint16_t port, int backlog, std::uint16_t* boundPort,
             LineServer::ListenResult* result) {
    using R = LineServer::ListenResult;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *result = R::socketFailed;
        return -1;
    }
    // On Linux this still refuses a second listener on the port, while a
    // restart is not held up by connections in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (address.empty() || address == "0.0.0.0" || address == "*") {
        a.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        ::close(fd);
        *result = R::invalidAddress;
        return -1;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        *result = R::cannotListen;
        return -1;
    }
    // With port 0 the kernel picks a free port at bind, so the number is read back from the socket
    // instead of copied from the argument.
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    *boundPort = ntohs(bound.sin_port);
    *result = R::ok;
    return fd;
}

int acceptPeer(int listenSocket, std::string* remote) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenSocket, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    *remote = fmt::format("{}:{}", text, ntohs(peer.sin_port));
    return fd;
}

long receive(int socket, char* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(socket, data, size, 0);
        // Only an interrupting signal is retried; every other failure, as well as the 0 at the end
        // of the stream, goes to the caller.
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

namespace {

// Bytes sent but not yet taken by the peer's side (unacknowledged or unsent).
int unsentBytes(int socket) {
    int bytes = 0;
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : -1;
}

} // namespace

long sendSome(int socket, const char* data, std::size_t size, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The send buffer takes more only once it drained well below full, so a
    // peer that reads slowly can leave it refusing bytes for longer than the
    // time-out; what it took shows in the shrinking unsent count.
    auto lastTaken = Clock::now();
    int unsent = unsentBytes(socket);
    for (;;) {
        // MSG_DONTWAIT keeps even a blocking socket from waiting here, which leaves the time-out
        // wholly to this loop.
        const ssize_t n = ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) return static_cast<long>(n);
        if (n == 0) return -1;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        const int now = unsentBytes(socket);
        // Each drop in the count restarts the time-out. With timeoutMs 1000, a fall from 80000 to
        // 60000 bytes seen after 900 ms moves the deadline to 1900 ms.
        if (now < unsent) lastTaken = Clock::now();
        unsent = now;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(lastTaken + std::chrono::milliseconds(timeoutMs) - Clock::now());
        // Tested after the send attempt, so even a time-out of 0 tries once.
        if (left.count() <= 0) return 0;
        pollfd p{socket, POLLOUT, 0};
        // A poll lasts 200 ms at most, so the unsent count is looked at again even while the
        // socket never turns writable. The cast cuts 7.9 ms to 7; adding 1 waits past the deadline
        // rather than spinning just before it.
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count() + 1, 200)));
        if (r < 0 && errno != EINTR) return -1;
    }
}

void shutDown(int socket) { ::shutdown(socket, SHUT_RDWR); }

void discardUnsentOnClose(int socket) {
    // Linger switched on with zero seconds is what turns close into a reset, so this has to be
    // called before closeSocket.
    const linger abort{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

void closeSocket(int socket) { ::close(socket); }

bool LineArea::map(std::size_t capacity) {
    // Mapping again drops the old area first, so earlier pointers from data() become invalid, and
    // a failed call leaves the area empty.
    release();
    // MAP_NORESERVE asks for no swap space up front, so a large capacity costs little beyond
    // address space until pages are touched.
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return true;
}

void LineArea::release() {
    if (data_) ::munmap(data_, capacity_);
    // Clearing both fields makes a second release harmless; the destructor relies on that after an
    // explicit one.
    data_ = nullptr;
    capacity_ = 0;
}

} // namespace qn::web::linesocket
