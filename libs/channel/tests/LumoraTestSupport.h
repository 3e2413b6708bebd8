#pragma once

// Test doubles for the pages (scripts are recorded, not run) and a real TCP
// client on loopback.

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qn/channel/LumoraServer.h"

namespace lumoratest {

class PageRecorder {
public:
    qn::channel::LumoraServer::PageHooks hooks(int jpegBytes = 3) {
        qn::channel::LumoraServer::PageHooks h;
        h.executeJavaScript = [this](const std::string& script) {
            std::lock_guard lock(mutex_);
            scripts_.push_back(script);
            changed_.notify_all();
        };
        h.jpeg = [this, jpegBytes](int width) {
            std::lock_guard lock(mutex_);
            jpegWidths_.push_back(width);
            return std::vector<std::uint8_t>(static_cast<std::size_t>(jpegBytes), 0xAB);
        };
        h.renderFrames = [this](int) {
            std::lock_guard lock(mutex_);
            ++renders_;
            return true;
        };
        return h;
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    std::vector<int> jpegWidths() const {
        std::lock_guard lock(mutex_);
        return jpegWidths_;
    }
    // Waits until at least n scripts arrived (at most 5 s).
    bool waitScripts(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return scripts_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> scripts_;
    std::vector<int> jpegWidths_;
    int renders_ = 0;
};

class TcpClient {
public:
    explicit TcpClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TcpClient() {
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
    // Reads until `count` CR-ended lines arrived or the time is up.
    std::vector<std::string> lines(std::size_t count, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::vector<std::string> out;
        while (out.size() < count) {
            std::size_t cr;
            while (out.size() < count && (cr = buffer_.find('\r')) != std::string::npos) {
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
    int fd_ = -1;
    bool connected_ = false;
    bool closedByPeer_ = false;
    std::string buffer_;
};

template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

} // namespace lumoratest
