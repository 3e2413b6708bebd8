#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "../../libs/channel/tests/LumoraTestSupport.h"
#include "qn/web/Log.h"

using namespace qn::channel;
using Clock = std::chrono::steady_clock;

namespace {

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
    LumoraServer::Settings settings;
    settings.bindAddress = "127.0.0.1";
    settings.port = 0;
    std::string error;
    server.start(settings, hooks, {}, {}, &error);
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
    LumoraServer::Settings settings;
    settings.bindAddress = "127.0.0.1";
    settings.port = 0;
    LumoraServer::PageHooks hooks;
    hooks.executeJavaScript = [](const std::string&) {};
    std::string error;
    server.start(settings, hooks, {}, {}, &error);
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

} // namespace
