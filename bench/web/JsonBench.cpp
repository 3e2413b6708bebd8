#include <benchmark/benchmark.h>

#include "qn/web/Json.h"

using qn::web::Json;

namespace {

// About the shape and size of a channel status document (~5 KB).
Json statusDocument() {
    Json doc;
    doc["version"] = "0.1.0";
    doc["gpu"] = "CPU";
    auto& channel = doc["channel"];
    channel["id"] = "main";
    channel["running"] = true;
    channel["fps"] = 50.0;
    channel["stats"] = Json{{"ticks", 123456}, {"skipped", 3}, {"tickMs", 4.25}, {"lateness", 0.12}};
    for (int i = 0; i < 8; ++i) {
        Json output{{"id", "out" + std::to_string(i)},
                    {"type", i % 2 ? "ndi" : "decklink"},
                    {"state", "running"},
                    {"message", "Sending 1920x1080 at 50 fps \"program\""},
                    {"frames", 987654 + i},
                    {"dropped", i},
                    {"connections", 2},
                    {"tally", Json{{"program", true}, {"preview", false}}}};
        channel["outputs"].pushBack(std::move(output));
    }
    for (int i = 0; i < 45; ++i)
        doc["sources"].pushBack(Json{{"id", "source" + std::to_string(i)}, {"kind", "http"}, {"ok", true},
                                     {"updated", 1766300000.5 + i}, {"error", ""}});
    return doc;
}

std::string bigBody() {
    Json rows = Json::array();
    std::string text;
    int i = 0;
    do {
        rows.pushBack(Json{{"n", i}, {"name", "Competitor number " + std::to_string(i)}, {"time", 3600.25 + i},
                           {"tags", Json::Array{"a", "b\n", 1.5}}});
        if (++i % 4096 == 0) text = rows.dump();
    } while (text.size() < 16u * 1024 * 1024);
    return text;
}

void BM_StatusParse(benchmark::State& state) {
    const std::string text = statusDocument().dump();
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StatusParse);

void BM_StatusDump(benchmark::State& state) {
    const Json doc = statusDocument();
    for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
}
BENCHMARK(BM_StatusDump);

void BM_BigBodyParse(benchmark::State& state) {
    static const std::string text = bigBody();
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BigBodyParse)->Unit(benchmark::kMillisecond);

void BM_BigBodyDump(benchmark::State& state) {
    static const Json doc = *Json::parse(bigBody());
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = doc.dump();
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_BigBodyDump)->Unit(benchmark::kMillisecond);

} // namespace
