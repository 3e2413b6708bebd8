// AMCP: PING round trips (p50/p99), template data on worst-case XML (goal:
// 4 MiB under 50 ms, and 1 MiB a quarter of that), and 200 idle connections
// (threads and memory they cost).

#include "lumoranative/AmcpCommands.h"
#include "lumoranative/AmcpServer.h"
#include "ControlBench.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lumoranative;
using namespace lumoranative::bench;

// An AMCP server on a random loopback port, tried up to 20 times because a port may be taken. When
// none worked `ok` stays false, and the benchmarks skip instead of measuring.
struct Server {
    Server() {
        context = std::make_shared<AmcpContext>(std::make_shared<GraphicsLibrary>());
        for (int attempt = 0; attempt < 20 && !ok; ++attempt) {
            port = benchPort();
            // The handler holds its own reference, so the context lives as long as the handler
            // does.
            auto shared = context;
            ok = server.start("127.0.0.1", port,
                              [shared](const std::vector<std::string>& w, const std::string& l) {
                                  return handleAmcpCommand(*shared, w, l);
                              },
                              nullptr);
        }
    }
    std::shared_ptr<AmcpContext> context;
    AmcpServer server;
    std::uint16_t port = 0;
    bool ok = false;
};

void BM_AmcpPingRoundTrip(benchmark::State& state) {
    Server s;
    if (!s.ok) return state.SkipWithError("no port");
    const int fd = connectTo(s.port);
    const std::string ping = "PING\r\n";
    std::vector<double> micros;
    char buffer[64];
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        ::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL);
        std::size_t got = 0;
        // TCP may deliver an answer in pieces, so the clock runs until at least six bytes have
        // arrived.
        while (got < 6) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return state.SkipWithError("closed");
            got += static_cast<std::size_t>(n);
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(fd);
    std::sort(micros.begin(), micros.end());
    // Indexes into the sorted times: with 1000 samples the median is entry 500 and p99 is entry
    // 990.
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[micros.size() * 99 / 100];
}
// Most of a round trip is waiting, which CPU time would not show.
BENCHMARK(BM_AmcpPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each round adds one complete entry and one that breaks off before its attribute value, so
// unclosed elements pile up to the end. The ids repeat after 500 entries. The length is tested
// before a round, so the text can exceed `bytes` by up to one round.
std::string worstCaseXml(std::size_t bytes) {
    std::string text = "<templateData>";
    for (int i = 0; text.size() < bytes; ++i)
        text += "<componentData id=\"f" + std::to_string(i % 500) +
                "\"><data id=\"text\" value=\"&amp;amp;amp;&lt;b&gt; &quot;x&quot;&#10;\"/></componentData>"
                "<componentData id='open'><data id='no' value=";
    return text;
}

void BM_TemplateDataWorstCaseXml(benchmark::State& state) {
    const std::string text = worstCaseXml(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(templateDataToJson(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// With two sizes the growth shows: linear work takes about four times as long for 4 MiB as for 1
// MiB.
BENCHMARK(BM_TemplateDataWorstCaseXml)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// strtol skips the blanks after the key and stops at the unit, so "VmRSS:" gives its number in kB.
// A key that is not found gives 0.
long statusValue(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    return 0;
}

void BM_AmcpIdleConnections200(benchmark::State& state) {
    Server s;
    if (!s.ok) return state.SkipWithError("no port");
    for (auto _ : state) {
        // Read after the server has started, so its basic cost is not counted. Client and server
        // share this process, so the memory difference includes both ends.
        const long threadsBefore = statusValue("Threads:");
        const long rssBefore = statusValue("VmRSS:");
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i) fds.push_back(connectTo(s.port));
        // The server takes connections in on its own time; this waits at most 500 x 10 ms, five
        // seconds, before the counters are read.
        for (int i = 0; i < 500 && s.server.clientCount() < 200; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state.counters["connected"] = s.server.clientCount();
        state.counters["threads"] = static_cast<double>(statusValue("Threads:") - threadsBefore);
        state.counters["rss_kib"] = static_cast<double>(statusValue("VmRSS:") - rssBefore);
        for (int fd : fds) ::close(fd);
        // Lets the server notice the closed sockets before the benchmark goes on.
        for (int i = 0; i < 500 && s.server.clientCount() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
BENCHMARK(BM_AmcpIdleConnections200)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
