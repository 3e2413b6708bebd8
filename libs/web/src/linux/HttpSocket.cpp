#include "linux/HttpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qn::web::net {

std::optional<std::uint32_t> parseIpv4(const std::string& address) {
    if (address.empty() || address == "0.0.0.0" || address == "*") return htonl(INADDR_ANY);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
    return parsed.s_addr;
}

Socket openTcpSocket() {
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
    if (peer && ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) *peer = text;
    return s;
}

void setNoDelay(Socket socket) {
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setTimeouts(Socket socket, int receiveMs, int sendMs) {
    const timeval receive{receiveMs / 1000, (receiveMs % 1000) * 1000};
    const timeval send{sendMs / 1000, (sendMs % 1000) * 1000};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

long sendSome(Socket socket, const char* data, std::size_t size) {
    ssize_t n;
    do {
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

void shutdownBoth(Socket socket) { ::shutdown(socket, SHUT_RDWR); }
void shutdownSend(Socket socket) { ::shutdown(socket, SHUT_WR); }
void closeSocket(Socket socket) { ::close(socket); }

} // namespace qn::web::net
