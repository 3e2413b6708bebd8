// The control server's status path: GET /api/status with keep-alive, and one
// status round (document built and sent) with ten event clients listening.

#include "lumoranative/Application.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lumoranative;

// A channel that only keeps its settings, so the document has its channel part.
class IdleChannel final : public ChannelHandle {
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

struct BenchApp {
    BenchApp() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qn-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        CommandLineOptions options;
        options.configPath = folder / "config.json";
        options.bindAddress = "127.0.0.1";
        std::mt19937 random(std::random_device{}());
        options.port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 60000)(random));
        app = std::make_unique<Application>(options, makeFileSecretStore(folder / "key"));
        app->channelFactory = [](const ChannelConfig& c, auto, bool, std::uint16_t, std::string*) {
            return std::make_shared<IdleChannel>(c);
        };
        app->loadSettings();
        ok = app->start();
    }
    ~BenchApp() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    std::filesystem::path folder;
    std::unique_ptr<Application> app;
    bool ok = false;
};

int connectTo(std::uint16_t port) {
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
bool readAnswer(int fd, std::string& buffer) {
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

void BM_StatusKeepAlive(benchmark::State& state) {
    BenchApp bench;
    if (!bench.ok) return state.SkipWithError("the application did not start");
    const int fd = connectTo(bench.app->controlPort());
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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
BENCHMARK(BM_StatusKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StatusRoundTenClients(benchmark::State& state) {
    BenchApp bench;
    if (!bench.ok) return state.SkipWithError("the application did not start");
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        const int fd = connectTo(bench.app->controlPort());
        const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    // Readers keep the clients drained, as live pages would.
    std::atomic<bool> done{false};
    std::thread drain([&] {
        std::vector<pollfd> fds;
        for (int fd : clients) fds.push_back({fd, POLLIN, 0});
        char chunk[65536];
        while (!done) {
            if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (auto& p : fds)
                if (p.revents & POLLIN) ::recv(p.fd, chunk, sizeof chunk, 0);
        }
    });
    for (int i = 0; i < 200 && bench.app->eventClientCount() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (bench.app->eventClientCount() < 10) state.SkipWithError("the event clients did not connect");
    for (auto _ : state) bench.app->statusRound(false, true);
    done = true;
    drain.join();
    for (int fd : clients) ::close(fd);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusRoundTenClients)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
