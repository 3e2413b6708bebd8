#pragma once

// What the control-server benchmarks share: a random port, the application
// on 127.0.0.1 with a folder of its own, loopback connections and the
// keep-alive request loop.

#include "lumoranative/Application.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace lumoranative::bench {

inline std::uint16_t benchPort() {
    std::mt19937 random(std::random_device{}());
    return static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(random));
}

// A channel that only keeps its settings, so the documents have their channel part.
class IdleChannel : public ChannelHandle {
public:
    explicit IdleChannel(ChannelConfig c) : config_(std::move(c)) {}
    void setHooks(Hooks) override {}
    ChannelConfig config() const override { return config_; }
    bool start() override { return true; }
    void stop() override {}
    bool isRunning() const override { return true; }
    bool setRecording(const std::string&, bool, std::string*) override { return false; }
    std::optional<qn::web::Json> status() override { return std::nullopt; }
    bool update(const ChannelConfig&, std::string*) override { return false; }
    bool reload(bool, std::string*) override { return false; }
    std::optional<std::vector<std::uint8_t>> snapshot(unsigned, bool, std::string*) override { return std::nullopt; }

private:
    ChannelConfig config_;
};

// A connected socket to the port on 127.0.0.1; -1 when none.
inline int connectTo(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one answer framed by Content-Length; false on a closed connection.
inline bool readAnswer(int fd, std::string& buffer) {
    char chunk[65536];
    while (true) {
        const auto head = buffer.find("\r\n\r\n");
        if (head != std::string::npos) {
            const auto at = buffer.find("Content-Length: ");
            const std::size_t length = at < head ? std::strtoull(buffer.c_str() + at + 16, nullptr, 10) : 0;
            if (buffer.size() >= head + 4 + length) {
                buffer.erase(0, head + 4 + length);
                return true;
            }
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

// The application in a temporary folder, its channels made as `Channel`;
// `config` is its settings file when not empty.
template <class Channel>
struct BenchApp {
    explicit BenchApp(const std::string& config = {}) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qn-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        if (!config.empty()) std::ofstream(folder / "config.json") << config;
        CommandLineOptions options;
        options.configPath = folder / "config.json";
        options.bindAddress = "127.0.0.1";
        options.port = benchPort();
        app = std::make_unique<Application>(options, makeFileSecretStore(folder / "key"));
        app->channelFactory = [](const ChannelConfig& c, auto, bool, std::uint16_t, std::string*) {
            return std::make_shared<Channel>(c);
        };
        app->loadSettings();
        ok = app->start();
    }
    ~BenchApp() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    BenchApp(const BenchApp&) = delete;
    BenchApp& operator=(const BenchApp&) = delete;

    std::filesystem::path folder;
    std::unique_ptr<Application> app;
    bool ok = false;
};

// GET `path` again and again on one kept-alive connection.
inline void keepAliveGets(benchmark::State& state, std::uint16_t port, const std::string& path) {
    const int fd = connectTo(port);
    if (fd < 0) return state.SkipWithError("no connection");
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string buffer;
    for (auto _ : state) {
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !readAnswer(fd, buffer)) {
            state.SkipWithError("the connection closed");
            break;
        }
    }
    ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

} // namespace lumoranative::bench
