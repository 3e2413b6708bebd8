// Control server throughput on loopback with in-process clients.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../libs/web/tests/HttpTestSupport.h"
#include "qn/web/HttpServer.h"
#include "qn/web/Log.h"

namespace {

using qn::web::HttpRequest;
using qn::web::HttpResponse;
using qn::web::HttpServer;
using qn::web::Json;
using qn::web::test::RawClient;

// One server for every benchmark, started on first use.
HttpServer& benchServer() {
    // Initialised once, even if several threads arrive together, and never deleted, so the server
    // runs until the process ends. Routes and event stream are set up before it listens, so the
    // first request already finds them.
    static HttpServer* server = [] {
        qn::setLogLevel(qn::LogLevel::warn);
        auto* s = new HttpServer;
        s->route("GET", "/api/status", [](const HttpRequest&) {
            return HttpResponse::json(Json{{"running", Json(true)}, {"fps", Json(50)}, {"channel", Json("main")}}, 200);
        });
        s->route("POST", "/api/upload", [](const HttpRequest& r) {
            return HttpResponse::json(Json{{"size", Json(static_cast<std::int64_t>(r.body.size()))}}, 200);
        });
        s->setEventStream("/api/events", {});
        if (!qn::web::test::listenOnFreePort(*s)) std::abort();
        return s;
    }();
    return *server;
}

// Reads one Content-Length framed answer off the front of the client's buffer.
bool readOne(RawClient& client) {
    // Set by the predicate below and used afterwards to cut exactly one answer off the buffer;
    // bytes of a following answer stay for the next call.
    std::size_t total = 0;
    const bool ok = client.readUntil(
        [&](const std::string& b) {
            const std::size_t end = b.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            const std::size_t at = b.find("Content-Length: ");
            // Head, blank line and body: with the head ending at 100 and a length of 40, the
            // answer is 100 + 4 + 40 = 144 bytes long. The 16 skips "Content-Length: ", and
            // strtoull stops at the line end. The answer must carry this header in this spelling.
            total = end + 4 + std::strtoull(b.c_str() + at + 16, nullptr, 10);
            return b.size() >= total;
        },
        10000);
    if (ok) client.buffer().erase(0, total);
    return ok;
}

// One connection serves all iterations and the next request waits for the previous answer, so this
// measures round-trip time without connection setup.
void BM_SmallJsonGetKeepAlive(benchmark::State& state) {
    RawClient client(benchServer().port());
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
    for (auto _ : state) {
        client.send(request);
        if (!readOne(client)) state.SkipWithError("no answer");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SmallJsonGetKeepAlive)->UseRealTime();

// The same small GET from wrk's keep-alive connections: an outside client
// with many connections at once. Needs Debian's wrk.
double wrkMicroseconds(const std::string& text) {
    // strtod leaves end at the unit: "85.30us" gives 85.3, "1.20ms" gives 1200 and "2.00s" gives
    // 2000000. A value without a known unit is returned unchanged.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const std::string unit = end ? std::string(end) : std::string();
    if (unit.rfind("us", 0) == 0) return value;
    if (unit.rfind("ms", 0) == 0) return value * 1e3;
    if (unit.rfind("s", 0) == 0) return value * 1e6;
    return value;
}

// The figures of interest are the counters read from wrk's report; the benchmark's own time is
// just the length of the three-second run. One connection gets one thread, because wrk refuses
// more threads than connections.
void BM_WrkSmallJsonGet(benchmark::State& state) {
    const std::string url = "http://127.0.0.1:" + std::to_string(benchServer().port()) + "/api/status";
    for (auto _ : state) {
        const auto run = qn::web::test::runProgram(
            {"wrk", state.range(0) > 1 ? "-t2" : "-t1", "-c" + std::to_string(state.range(0)), "-d3s", "--latency", url},
            30000);
        if (run.exitCode != 0) {
            state.SkipWithError("wrk did not run (is Debian's wrk installed?)");
            return;
        }
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) {
            // Only the first two words of a line matter, as in "50%  85.00us" or "Requests/sec:
            // 12000.00". The percentile lines appear because of --latency.
            std::istringstream words(line);
            std::string key, value;
            words >> key >> value;
            if (key == "Requests/sec:") state.counters["requests_per_s"] = std::strtod(value.c_str(), nullptr);
            if (key == "50%") state.counters["p50_us"] = wrkMicroseconds(value);
            if (key == "99%") state.counters["p99_us"] = wrkMicroseconds(value);
        }
    }
}
BENCHMARK(BM_WrkSmallJsonGet)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Every iteration opens a new connection and ends when the server has closed it, so setup and
// teardown are part of the time.
void BM_ConnectionChurn(benchmark::State& state) {
    const std::string request = "GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        RawClient client(benchServer().port());
        client.send(request);
        if (!client.closedWithin(10000)) state.SkipWithError("not closed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionChurn)->UseRealTime();

void BM_Post16MiB(benchmark::State& state) {
    RawClient client(benchServer().port());
    const std::size_t size = 16u << 20;
    // Built once outside the loop, so the 16 MiB are not assembled again for each request. The
    // throughput below counts the body only, not the headers.
    const std::string request =
        "POST /api/upload HTTP/1.1\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'p');
    for (auto _ : state) {
        client.send(request);
        if (!readOne(client)) state.SkipWithError("no answer");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Post16MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each broadcast is counted once every listener has received it.
void BM_SseBroadcast(benchmark::State& state) {
    HttpServer& server = benchServer();
    const auto clients = static_cast<std::size_t>(state.range(0));
    const std::string data = Json{{"status", Json("running")}, {"frame", Json(123456)}, {"dropped", Json(0)}}.dump();
    // Size of one event on the wire: 22 bytes of framing plus the data. Arrivals are counted in
    // bytes, so this text must match the server's framing exactly, or the wait in the loop ends
    // too early or not at all.
    const std::size_t eventBytes = std::string("event: status\ndata: \n\n").size() + data.size();

    std::vector<std::unique_ptr<RawClient>> listeners;
    // Held by pointer because an atomic cannot be moved, which a growing vector would require.
    std::vector<std::unique_ptr<std::atomic<std::size_t>>> received;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Clients are counted against this value, so connections already open on the shared server do
    // not disturb the waits.
    const std::size_t before = server.eventClientCount();
    for (std::size_t i = 0; i < clients; ++i) {
        listeners.push_back(std::make_unique<RawClient>(server.port()));
        listeners.back()->send("GET /api/events HTTP/1.1\r\n\r\n");
        // Reads the stream's greeting and throws it away, so that the byte counts start at 0 with
        // the first broadcast.
        listeners.back()->readText("retry: 2000\n\n");
        listeners.back()->buffer().clear();
        received.push_back(std::make_unique<std::atomic<std::size_t>>(0));
    }
    for (std::size_t i = 0; i < clients; ++i) {
        readers.emplace_back([&, i] {
            while (!stop && listeners[i]->readSome(20)) {
                *received[i] += listeners[i]->buffer().size();
                listeners[i]->buffer().clear();
            }
        });
    }
    while (server.eventClientCount() < before + clients) std::this_thread::yield();

    std::size_t sent = 0;
    for (auto _ : state) {
        server.broadcast("status", data);
        // The counts are never reset, so the target grows too: after the third broadcast each
        // listener must have reached 3 * eventBytes.
        ++sent;
        for (auto& count : received)
            while (*count < sent * eventBytes) std::this_thread::yield();
    }
    // The readers use the listeners, so they are stopped and joined before the clients are
    // destroyed.
    stop = true;
    for (auto& reader : readers) reader.join();
    // Closing is followed by a wait until the server has dropped these clients, so the next run
    // starts from a settled count.
    listeners.clear();
    while (server.eventClientCount() > before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Items are deliveries, not broadcasts: 100 iterations with 50 clients count as 5000.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * clients));
}
BENCHMARK(BM_SseBroadcast)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

} // namespace
