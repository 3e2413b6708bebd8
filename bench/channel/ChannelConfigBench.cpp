// Parse and write of a channel with eight outputs: the status round does both every second.
#include <qn/channel/ChannelConfig.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using qn::channel::ChannelConfig;
using qn::web::Json;

ChannelConfig eightOutputs() {
    ChannelConfig config = qn::channel::newChannelConfig();
    const char* types[] = {"ndi", "decklink", "decklink", "window", "record", "audio", "ndi", "window"};
    config.outputs.clear();
    for (int i = 0; i < 8; ++i) {
        qn::channel::OutputConfig out;
        out.id = "o" + std::to_string(i + 1);
        out.type = types[i];
        out.ndi.name = "Lumora Native " + std::to_string(i);
        config.outputs.push_back(out);
    }
    config.lumora.startLayouts = {"intro.html", "ticker.html", "clock.xaml"};
    return config;
}

void BM_ChannelConfigWrite(benchmark::State& state) {
    const ChannelConfig config = eightOutputs();
    for (auto _ : state) {
        Json json = qn::channel::channelConfigToJson(config);
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_ChannelConfigWrite);

void BM_ChannelConfigWriteText(benchmark::State& state) {
    const ChannelConfig config = eightOutputs();
    for (auto _ : state) {
        std::string text = qn::channel::channelConfigToJson(config).dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_ChannelConfigWriteText);

void BM_ChannelConfigParse(benchmark::State& state) {
    const ChannelConfig config = eightOutputs();
    const Json json = qn::channel::channelConfigToJson(config);
    std::string error;
    for (auto _ : state) {
        auto parsed = qn::channel::parseChannelConfig(json, config, error);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ChannelConfigParse);

void BM_ChannelConfigParseText(benchmark::State& state) {
    const ChannelConfig config = eightOutputs();
    const std::string text = qn::channel::channelConfigToJson(config).dump();
    std::string error;
    for (auto _ : state) {
        auto json = Json::parse(text, &error);
        auto parsed = qn::channel::parseChannelConfig(*json, config, error);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_ChannelConfigParseText);

} // namespace
