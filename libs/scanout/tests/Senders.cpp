#include "Senders.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qn::scanout::test {
namespace {

int boundSocket(int type, int* port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int freePort(int type) {
    int port = 0;
    const int fd = boundSocket(type, &port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Waits up to timeoutMs for fd to become readable.
bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

} // namespace

Sender::Sender(std::vector<std::string> arguments) {
    std::vector<std::string> all{"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

Sender::~Sender() {
    stop();
}

void Sender::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<std::string> colourSource(const std::string& colour, int width, int height, int rate) {
    return {"-re", "-f", "lavfi", "-i", "color=c=" + colour + ":s=" + std::to_string(width) + "x" +
                                            std::to_string(height) + ":r=" + std::to_string(rate)};
}

std::vector<std::string> toneSource(int sampleRate) {
    return {"-re", "-f", "lavfi", "-i", "sine=f=440:r=" + std::to_string(sampleRate)};
}

int freeTcpPort() {
    return freePort(SOCK_STREAM);
}

int freeUdpPort() {
    return freePort(SOCK_DGRAM);
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

FolderServer::FolderServer(std::filesystem::path folder) : folder_(std::move(folder)) {
    listener_ = boundSocket(SOCK_STREAM, &port_);
    if (listener_ >= 0) ::listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
}

FolderServer::~FolderServer() {
    stop_.store(true);
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

void FolderServer::serve() {
    while (!stop_.load() && listener_ >= 0) {
        if (!readable(listener_, 50)) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::string request;
        char buffer[2048];
        for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
            if (!readable(client, 50)) continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        requests_.fetch_add(1);
        std::istringstream line(request);
        std::string method, target;
        line >> method >> target;
        const auto query = target.find('?');
        if (query != std::string::npos) target.resize(query);
        const std::filesystem::path file = folder_ / std::filesystem::path(target).filename();
        std::ifstream in(file, std::ios::binary);
        std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string head = in ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.0 404 Not Found\r\n";
        head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        const std::string answer = head + (method == "HEAD" ? "" : body);
        std::size_t sent = 0;
        while (sent < answer.size()) {
            const ssize_t n = ::send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }
}

MuteServer::MuteServer() {
    listener_ = boundSocket(SOCK_STREAM, &port_);
    if (listener_ >= 0) ::listen(listener_, 8);
    thread_ = std::thread([this] {
        while (!stop_.load() && listener_ >= 0) {
            if (!readable(listener_, 50)) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            clients_.push_back(client);
            accepted_.store(true);
        }
    });
}

MuteServer::~MuteServer() {
    stop_.store(true);
    thread_.join();
    for (const int c : clients_) ::close(c);
    if (listener_ >= 0) ::close(listener_);
}

} // namespace qn::scanout::test
