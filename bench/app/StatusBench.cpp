// The control server's status path: GET /api/status with keep-alive, and one
// status round (document built and sent) with ten event clients listening.

#include "ControlBench.h"

#include <poll.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace lumoranative;
using namespace lumoranative::bench;

void BM_StatusKeepAlive(benchmark::State& state) {
    BenchApp<IdleChannel> bench;
    if (!bench.ok) return state.SkipWithError("the application did not start");
    keepAliveGets(state, bench.app->controlPort(), "/api/status");
}
BENCHMARK(BM_StatusKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_StatusRoundTenClients(benchmark::State& state) {
    BenchApp<IdleChannel> bench;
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
