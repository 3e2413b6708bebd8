// Port and HTTP sources: lines per second over TCP loopback without pacing
// (goal 100,000), a 1 MiB unfinished line fed a byte at a time (goal under
// 20 ms), how far paced records stray from the rule (goal under 20 ms), and
// a 64 MiB HTTP answer's MB/s and peak memory.
#include <qn/channel/DataSourceType.h>
#include <qn/channel/HttpCall.h>

#include "HttpPeerSupport.h"
#include "sources/port/PortLines.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using namespace qn::channel;
using qn::web::Json;
using Clock = std::chrono::steady_clock;

DataSourceConfig tcpClientTo(int port) {
    DataSourceConfig c;
    c.name = "P";
    c.type = "port";
    c.port.layer = "tcpClient";
    c.port.host = "127.0.0.1";
    c.port.port = static_cast<std::uint16_t>(port);
    return c;
}

void TcpLinesUnpaced(benchmark::State& state) {
    const int lineCount = 200'000;
    std::string payload;
    for (int i = 0; i < lineCount; ++i) payload += "12:34:56.789 Bib " + std::to_string(i % 1000) + " lap 3\r";
    for (auto _ : state) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
        std::atomic<int> seen{0};
        std::string error;
        auto source = findDataSourceType("port")->make(
            tcpClientTo(ntohs(a.sin_port)), [&](Json) { seen.fetch_add(1, std::memory_order_relaxed); },
            [](std::string, std::string) {}, &error);
        source->start();
        const int client = ::accept(listener, nullptr, nullptr);
        const auto start = Clock::now();
        for (std::size_t sent = 0; sent < payload.size();) {
            const ssize_t n = ::send(client, payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        const auto deadline = start + std::chrono::seconds(60);
        while (seen.load() < lineCount && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["lines_per_s"] = seen.load() / seconds;
        source->stop();
        ::close(client);
        ::close(listener);
    }
}
BENCHMARK(TcpLinesUnpaced)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void OneMebibyteLineByteByByte(benchmark::State& state) {
    const std::uint8_t x = 'x';
    for (auto _ : state) {
        int lines = 0;
        LineSplitter splitter({13, 10}, [&](std::span<const std::uint8_t>) { ++lines; });
        for (std::size_t i = 0; i < LineSplitter::maxRestBytes; ++i) splitter.feed(std::span(&x, 1));
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(OneMebibyteLineByteByByte)->Iterations(5)->Unit(benchmark::kMillisecond);

// Ten records at once, hold 0.5 s, minHold 0.1 s: each publication against
// the time the rule gives from the one before.
void PacingDeviation(benchmark::State& state) {
    for (auto _ : state) {
        PacingQueue queue(0.5, 0.1);
        std::vector<Clock::time_point> times;
        std::vector<std::int64_t> queued;
        std::mutex mutex;
        std::thread pacer([&] {
            queue.run([&](Json record) {
                std::lock_guard l(mutex);
                times.push_back(Clock::now());
                queued.push_back(record.getInt("queued", 0));
            });
        });
        for (int i = 0; i < 10; ++i) queue.push(Json{{"n", i}});
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            std::lock_guard l(mutex);
            if (times.size() == 10) break;
        }
        queue.stop();
        pacer.join();
        double worstMs = 0;
        for (std::size_t i = 1; i < times.size(); ++i) {
            const auto expected = nextPublishTime(times[i - 1], static_cast<std::size_t>(queued[i - 1]), 0.5, 0.1);
            worstMs = std::max(worstMs, std::abs(std::chrono::duration<double, std::milli>(times[i] - expected).count()));
        }
        state.counters["worst_deviation_ms"] = worstMs;
    }
}
BENCHMARK(PacingDeviation)->Iterations(1)->Unit(benchmark::kMillisecond);

void SixtyFourMebibyteAnswer(benchmark::State& state) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    test::PeerProcess peer = test::startHttpPeer();
    HttpCall call;
    call.url = peer.url("/size/67108864");
    call.timeoutSeconds = 60;
    const HttpWait wait = [](std::int64_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    };
    for (auto _ : state) {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = Clock::now();
        const HttpAnswer answer = httpCall(call, wait);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        state.SetIterationTime(seconds);
        state.counters["MB_per_s"] = static_cast<double>(answer.body.size()) / 1e6 / seconds;
        state.counters["peak_rss_MB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
        state.counters["ok"] = answer.ok ? 1 : 0;
    }
}
BENCHMARK(SixtyFourMebibyteAnswer)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
