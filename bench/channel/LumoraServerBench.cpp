#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "../../libs/channel/tests/LumoraTestSupport.h"
#include "qn/web/Log.h"

using namespace qn::channel;
using Clock = std::chrono::steady_clock;

namespace {

// The server on a free port of 127.0.0.1, its page reached through `hooks`.
void startOnLoopback(LumoraServer& server, const LumoraServer::PageHooks& hooks) {
    LumoraServer::Settings settings;
    settings.bindAddress = "127.0.0.1";
    settings.port = 0;
    std::string error;
    server.start(settings, hooks, {}, {}, &error);
}

// A server whose page takes every script and does nothing with it.
void startIdle(LumoraServer& server) {
    LumoraServer::PageHooks hooks;
    hooks.executeJavaScript = [](const std::string&) {};
    startOnLoopback(server, hooks);
}

// Time from a client's send to the page hook, at 100 packets a second.
void BM_PacketToPageLatency(benchmark::State& state) {
    qn::setLogLevel(qn::LogLevel::warn);
    std::mutex mutex;
    std::condition_variable arrived;
    std::size_t count = 0;
    LumoraServer::PageHooks hooks;
    hooks.executeJavaScript = [&](const std::string&) {
        std::lock_guard lock(mutex);
        ++count;
        arrived.notify_all();
    };
    LumoraServer server("bench", nullptr);
    startOnLoopback(server, hooks);
    server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:ready");
    lumoratest::TcpClient client(server.port());
    std::vector<double> us;
    const std::string packet =
        R"({"$type":"Tessel.Packets.SetPropertyPacket, Tessel.Packets","LayoutName":"Lower","ElementName":"Name","Value":"Ann"})"
        "\r\n";
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < 100; ++i) {
            const auto due = Clock::now() + std::chrono::milliseconds(10);
            std::unique_lock lock(mutex);
            const std::size_t before = count;
            const auto t0 = Clock::now();
            client.send(packet);
            arrived.wait_for(lock, std::chrono::seconds(1), [&] { return count > before; });
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            lock.unlock();
            // As the runtime does once it ran the packet.
            server.onConsoleMessage(LumoraServer::Page::layout, "__lumora__:done");
            std::this_thread::sleep_until(due);
        }
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
}
BENCHMARK(BM_PacketToPageLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// How long one reading client waits for a broadcast while another client has
// stopped reading (its drop takes the send time-out).
void BM_StalledClientEffect(benchmark::State& state) {
    qn::setLogLevel(qn::LogLevel::error);
    LumoraServer server("bench", nullptr);
    startIdle(server);
    lumoratest::TcpClient stalled(server.port());
    stalled.shrinkReceiveBuffer();
    lumoratest::TcpClient reader(server.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::string message = "__lumora__:send:0:{\"blob\":\"" + std::string(256 * 1024, 'x') + "\"}";
    double worstMs = 0;
    for (auto _ : state) {
        for (int i = 0; i < 30; ++i) {
            const auto t0 = Clock::now();
            server.onConsoleMessage(LumoraServer::Page::layout, message);
            reader.lines(1, 20000);
            worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
    }
    state.counters["worst_wait_ms"] = worstMs;
}
BENCHMARK(BM_StalledClientEffect)->Iterations(1)->Unit(benchmark::kMillisecond);

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A client that sends without waiting, so one the server does not read
// from does not hold the others up.
struct PushingClient {
    explicit PushingClient(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    ~PushingClient() { ::close(fd); }
    // True when it sent something.
    bool push(const std::string& text) {
        if (sent >= text.size()) return false;
        const ssize_t n = ::send(fd, text.data() + sent, std::min<std::size_t>(text.size() - sent, 1 << 20), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
        return true;
    }
    int fd = -1;
    std::size_t sent = 0;
};

// Memory held by 40 client programs that each send 15 MiB of a line and no
// line end, and what is left of it once they closed.
void BM_UnfinishedLinesMemory(benchmark::State& state) {
    qn::setLogLevel(qn::LogLevel::error);
    LumoraServer server("bench", nullptr);
    startIdle(server);
    const std::string line(15u * 1024 * 1024, 'x');
    double heldMb = 0, afterMb = 0, sentMb = 0;
    for (auto _ : state) {
        const std::size_t idle = residentBytes();
        std::size_t peak = idle;
        {
            std::vector<std::unique_ptr<PushingClient>> clients;
            for (int i = 0; i < 40; ++i) clients.push_back(std::make_unique<PushingClient>(server.port()));
            // Until nobody gets anything more through for 2 s (at most 30 s).
            const auto end = Clock::now() + std::chrono::seconds(30);
            auto lastProgress = Clock::now();
            while (Clock::now() < end && Clock::now() - lastProgress < std::chrono::seconds(2)) {
                bool any = false;
                for (auto& c : clients) any |= c->push(line);
                if (any) lastProgress = Clock::now();
                else std::this_thread::sleep_for(std::chrono::milliseconds(20));
                peak = std::max(peak, residentBytes());
            }
            std::size_t sent = 0;
            for (const auto& c : clients) sent += c->sent;
            sentMb = static_cast<double>(sent) / (1 << 20);
            heldMb = static_cast<double>(peak - idle) / (1 << 20);
        }
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (server.clientsJson() != "[]" && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        afterMb = (static_cast<double>(residentBytes()) - static_cast<double>(idle)) / (1 << 20);
    }
    state.counters["sent_MB"] = sentMb;          // taken by the server and the system's buffers
    state.counters["held_over_idle_MB"] = heldMb; // goal: under 200
    state.counters["after_close_MB"] = afterMb;   // goal: within 20
}
BENCHMARK(BM_UnfinishedLinesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
