#pragma once

// A client of a line protocol on loopback: sends text, reads lines ended by
// one delimiter (CR by default) with a deadline, sees the server close.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qn::test {

class LineClient {
public:
    // `from`: the loopback address to connect from (127.0.0.1 unless given).
    explicit LineClient(std::uint16_t port, char delimiter = '\r', const char* from = nullptr) : delimiter_(delimiter) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;
    ~LineClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    // An orderly close (FIN): the server's next send to it draws a reset.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void shrinkReceiveBuffer() {
        int size = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    bool send(const std::string& text) {
        std::size_t sent = 0;
        while (sent < text.size()) {
            const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads until `count` lines arrived or the time is up.
    std::vector<std::string> lines(std::size_t count, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<std::string> out;
        while (out.size() < count) {
            std::size_t cr;
            while (out.size() < count && (cr = buffer_.find(delimiter_)) != std::string::npos) {
                out.push_back(buffer_.substr(0, cr));
                buffer_.erase(0, cr + 1);
            }
            if (out.size() >= count) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closedByPeer_ = true;
                break;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return out;
    }
    // True when the server closed the connection within the time.
    bool waitClosed(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closedByPeer_ && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) closedByPeer_ = true;
        }
        return closedByPeer_;
    }
    const std::string& pending() const { return buffer_; }
    // One receive of at most `bytes`, kept out of the line buffer; 0 when
    // nothing came in time or the peer closed.
    std::size_t readUpTo(std::size_t bytes, int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return 0;
        std::string chunk(bytes, '\0');
        const ssize_t n = ::recv(fd_, chunk.data(), bytes, 0);
        if (n <= 0) closedByPeer_ = true;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }

private:
    char delimiter_;
    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
    std::string buffer_;
};

} // namespace qn::test
