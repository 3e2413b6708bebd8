// Data sources: how soon a published value reaches a subscriber with 100
// sources publishing every 10 ms (goal: p99 under 30 ms), the cost of the
// status answer of 100 sources, and what 100 idle file sources cost.
#include <qn/channel/DataSourceType.h>
#include <qn/channel/DataSources.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using qn::channel::DataSourceConfig;
using qn::channel::DataSources;
using qn::channel::DataSourceType;
using qn::web::Json;
using Clock = std::chrono::steady_clock;

std::int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Publishes a value stamped with the send time every 10 ms.
class TickSource final : public DataSources::Source {
public:
    using Source::Source;

protected:
    void run() override {
        while (sleepFor(10)) {
            auto value = result(true, "", Clock::now());
            value["sentAt"] = nowNs();
            onValue(std::move(value));
        }
    }
};

std::unique_ptr<DataSources::Source> makeTick(DataSourceConfig c, DataSources::Source::ValueCallback v,
                                              DataSources::Source::StatusCallback s, std::string*) {
    return std::make_unique<TickSource>(std::move(c), std::move(v), std::move(s));
}
const DataSourceType tickType{.type = "tick", .make = makeTick};
const DataSourceType* tickLookup(std::string_view) { return &tickType; }

std::vector<DataSourceConfig> named(int count, const std::function<void(DataSourceConfig&, int)>& fill = {}) {
    std::vector<DataSourceConfig> list;
    for (int i = 0; i < count; ++i) {
        DataSourceConfig c;
        c.name = "S" + std::to_string(i);
        if (fill) fill(c, i);
        list.push_back(std::move(c));
    }
    return list;
}

void BM_PublishToSubscriber100x10ms(benchmark::State& state) {
    for (auto _ : state) {
        DataSources sources(tickLookup);
        std::mutex mutex;
        std::vector<double> latenciesMs;
        sources.subscribe([&](const Json& changes) {
            const std::int64_t now = nowNs();
            std::lock_guard l(mutex);
            for (const auto& [name, value] : changes.members())
                if (value.isObject()) latenciesMs.push_back(static_cast<double>(now - value.getInt("sentAt", now)) / 1e6);
        });
        const double cpuStart = cpuSeconds();
        const auto wallStart = Clock::now();
        sources.apply(named(100));
        std::this_thread::sleep_for(std::chrono::seconds(3));
        sources.stopAll();
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        const double cpu = cpuSeconds() - cpuStart;
        std::lock_guard l(mutex);
        std::sort(latenciesMs.begin(), latenciesMs.end());
        const auto at = [&](double q) {
            return latenciesMs.empty() ? 0.0 : latenciesMs[static_cast<std::size_t>(q * (latenciesMs.size() - 1))];
        };
        state.counters["p50_ms"] = at(0.50);
        state.counters["p99_ms"] = at(0.99);
        state.counters["values"] = static_cast<double>(latenciesMs.size());
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_PublishToSubscriber100x10ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

class Files {
public:
    Files() {
        dir = std::filesystem::temp_directory_path() / ("qn-sources-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::vector<DataSourceConfig> sources(int count, std::size_t bytes) {
        return named(count, [&](DataSourceConfig& c, int i) {
            const auto file = dir / ("s" + std::to_string(i) + ".json");
            std::ofstream(file) << "{\"text\":\"" << std::string(bytes, 'x') << "\"}";
            c.filename = file.string();
            c.format = "json";
        });
    }
    std::filesystem::path dir;
};

void BM_Status100FileSources(benchmark::State& state) {
    Files files;
    DataSources sources;
    sources.apply(files.sources(100, 10000));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (sources.values().size() < 100 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto _ : state) {
        Json status = sources.status();
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_Status100FileSources)->Unit(benchmark::kMicrosecond);

void BM_Idle100FileSources(benchmark::State& state) {
    Files files;
    for (auto _ : state) {
        DataSources sources;
        sources.apply(files.sources(100, 1000));
        std::this_thread::sleep_for(std::chrono::seconds(1)); // everything read once
        const double cpuStart = cpuSeconds();
        const auto wallStart = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double cpu = cpuSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        state.counters["cpu_percent"] = 100.0 * cpu / wall;
    }
}
BENCHMARK(BM_Idle100FileSources)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
