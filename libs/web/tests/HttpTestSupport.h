#pragma once

// Real peers for the HTTP tests: a raw loopback socket client, a runner for
// curl and Python, and a listen on a free port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qn/web/HttpServer.h"
#include "qn/web/Text.h"

extern char** environ;

namespace qn::web::test {

using Clock = std::chrono::steady_clock;

// Ports of parallel tests collide rarely; a few random tries settle it.
inline bool listenOnFreePort(HttpServer& server) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 60000);
    for (int attempt = 0; attempt < 50; ++attempt)
        if (server.listen("127.0.0.1", static_cast<std::uint16_t>(pick(random)))) return true;
    return false;
}

struct Answer {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers; // lower-case names
    std::vector<std::string> headerOrder;       // names as sent, in order
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

class RawClient {
public:
    // `from`: the loopback address to connect from (127.0.0.1 unless given).
    explicit RawClient(std::uint16_t port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (from) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads until `predicate(buffer)` holds, the peer closes or time runs out.
    template <typename Predicate>
    bool readUntil(Predicate predicate, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!predicate(buffer_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                peerClosed_ = true;
                return predicate(buffer_);
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    // One wait of at most `timeoutMs` and one receive; false once closed.
    bool readSome(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return !peerClosed_;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) peerClosed_ = true;
        else buffer_.append(chunk, static_cast<std::size_t>(n));
        return !peerClosed_;
    }

    bool readText(const std::string& text, int timeoutMs = 5000) {
        return readUntil([&](const std::string& b) { return b.find(text) != std::string::npos; }, timeoutMs);
    }

    // One answer framed by Content-Length, taken off the buffer.
    std::optional<Answer> readAnswer(int timeoutMs = 5000) {
        if (!readText("\r\n\r\n", timeoutMs)) return std::nullopt;
        const std::size_t headEnd = buffer_.find("\r\n\r\n");
        Answer answer;
        std::size_t pos = 0;
        bool first = true;
        while (pos < headEnd) {
            std::size_t end = buffer_.find("\r\n", pos);
            if (end > headEnd) end = headEnd;
            const std::string line = buffer_.substr(pos, end - pos);
            pos = end + 2;
            if (first) {
                answer.statusLine = line;
                answer.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
                first = false;
                continue;
            }
            const std::size_t colon = line.find(':');
            const std::string name = line.substr(0, colon);
            answer.headerOrder.push_back(name);
            answer.headers[toLower(name)] = line.substr(colon + 2);
        }
        const std::size_t length = std::stoull(answer.header("content-length").empty() ? "0" : answer.header("content-length"));
        const std::size_t total = headEnd + 4 + length;
        if (!readUntil([&](const std::string& b) { return b.size() >= total; }, timeoutMs)) return std::nullopt;
        answer.body = buffer_.substr(headEnd + 4, length);
        buffer_.erase(0, total);
        return answer;
    }

    // True when the peer closes within the time (all pending bytes are read).
    bool closedWithin(int timeoutMs) {
        readUntil([&](const std::string&) { return peerClosed_; }, timeoutMs);
        return peerClosed_;
    }

    std::string& buffer() { return buffer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool peerClosed_ = false;
    std::string buffer_;
};

struct RunResult {
    int exitCode = -1;
    std::string output; // standard output
};

// Runs a program (argument vector, no shell) for at most `timeoutMs`.
inline RunResult runProgram(const std::vector<std::string>& args, int timeoutMs = 30000) {
    RunResult result;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        return result;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
        if (n <= 0) break;
        result.output.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline std::string baseUrl(const HttpServer& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
}

} // namespace qn::web::test
