// Memory held by many unfinished large request bodies: 40 peers each send
// the head of a 16 MiB upload and 15 MiB of its body, then stall. The body
// budget keeps most of them unread. Counters: resident memory idle, with the
// bodies pending, and after the peers left (goal: under 200 MB over idle,
// back within 20 MB of it).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <fstream>
#include <memory>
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

double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void BM_UnfinishedLargeBodies(benchmark::State& state) {
    qn::setLogLevel(qn::LogLevel::warn);
    constexpr int kPeers = 40;
    constexpr std::size_t kLength = 16u << 20;
    constexpr std::size_t kSent = 15u << 20;
    const std::string piece(1u << 20, 'b');
    for (auto _ : state) {
        HttpServer server;
        server.route("POST", "/upload", [](const HttpRequest& r) {
            return HttpResponse::json(Json(static_cast<std::int64_t>(r.body.size())), 200);
        });
        if (!qn::web::test::listenOnFreePort(server)) {
            state.SkipWithError("no port");
            return;
        }
        const double idle = residentMB();
        std::vector<std::unique_ptr<RawClient>> peers;
        for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_unique<RawClient>(server.port()));
        std::vector<std::thread> senders;
        for (auto& peer : peers) {
            senders.emplace_back([&, client = peer.get()] {
                // A peer the server does not read stops sending after a while.
                const timeval wait{1, 0};
                ::setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
                client->send("POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(kLength) +
                             "\r\n\r\n");
                for (std::size_t sent = 0; sent < kSent; sent += piece.size())
                    if (!client->send(piece)) break;
            });
        }
        for (auto& sender : senders) sender.join();
        const double pending = residentMB();
        const double reserved = static_cast<double>(server.bodyBytesReserved()) / 1e6;
        peers.clear();
        for (int i = 0; i < 500 && server.bodyBytesReserved() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double after = residentMB();
        state.counters["idle_MB"] = idle;
        state.counters["pending_over_idle_MB"] = pending - idle;
        state.counters["after_close_over_idle_MB"] = after - idle;
        state.counters["budget_held_MB"] = reserved;
        server.stop();
    }
}
BENCHMARK(BM_UnfinishedLargeBodies)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
