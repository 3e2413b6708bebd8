#pragma once

// Peers of the HTTP call tests: the Python server of http_call_peer.py and
// any other program, ended with the test.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace qn::channel::test {

// A program whose standard input stays open while it runs; it is killed at
// the end. With `readsPort` its first output line is its port.
class PeerProcess {
public:
    PeerProcess(std::vector<std::string> args, bool readsPort) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
        if (readsPort) port_ = std::atoi(readLine(10000).c_str());
    }
    ~PeerProcess() {
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path, const std::string& scheme = "http",
                    const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }
    // Its output up to the first line end, within timeoutMs.
    std::string readLine(int timeoutMs) {
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            if (::read(output_, &c, 1) <= 0) break;
            line += c;
        }
        return line;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int port_ = 0;
};

inline PeerProcess startHttpPeer(const std::vector<std::string>& tlsFiles = {}) {
    std::vector<std::string> args{"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/http_call_peer.py"};
    args.insert(args.end(), tlsFiles.begin(), tlsFiles.end());
    return PeerProcess(args, true);
}

// A port of 127.0.0.1 that was free a moment ago, for programs that want one
// named; `type` is SOCK_STREAM or SOCK_DGRAM.
inline int freeLoopbackPort(int type) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline int freeTcpPort() {
    return freeLoopbackPort(SOCK_STREAM);
}

inline bool tcpConnects(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// A certificate authority of the test's own, and a server certificate for
// localhost and 127.0.0.1 signed by it.
inline bool makeTestCertificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::vector<std::string> steps = {
        "openssl req -x509" + key + "-keyout " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj '/CN=Qn Test CA'",
        "openssl req" + key + "-keyout " + d + "/server.key -out " + d + "/server.csr -subj /CN=localhost",
        "openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/server.pem -days 2 -extfile " + d + "/ext.cnf",
    };
    for (const auto& step : steps)
        if (std::system((step + " >/dev/null 2>&1").c_str()) != 0) return false;
    return true;
}

} // namespace qn::channel::test
