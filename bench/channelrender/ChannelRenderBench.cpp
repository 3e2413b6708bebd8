// A 1080p50 "web" channel with four outputs in two formats, on the real
// off-screen browser and the CPU render core: how long a tick's work takes,
// how late the clock wakes, how many ticks are skipped, and how many frames a
// second the page paints against the channel's.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/capture/GpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/web/Log.h>

#include "EngineTestSupport.h"
#include "FakeOutputs.h"

using namespace qn;
using namespace qn::channel;

namespace {

// A lower third that moves every frame.
const char* lowerThird = R"(<html><body style="margin:0;background:transparent;font-family:sans-serif">
<div id="bar" style="position:absolute;left:0;top:860px;width:1200px;height:120px;
 background:linear-gradient(90deg,#0a3d91,#1f7ae0);color:#fff;font-size:56px;line-height:120px;padding-left:40px">
 Channel benchmark <span id="t"></span></div>
<script>
function step(t) {
  document.getElementById('bar').style.left = (Math.sin(t / 700) * 200 + 200) + 'px';
  document.getElementById('t').textContent = Math.floor(t);
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>)";

void runUi(int ms) {
    qn::test::runUiUntil([] { return false; }, ms);
}

void BM_WebChannel1080p50FourOutputs(benchmark::State& state) {
    setLogLevel(LogLevel::warn);
    const std::filesystem::path folder = qn::test::engineTestFolder("qn-channel-bench", QN_HELPER);
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::ofstream(folder / "page.html") << lowerThird;

    ChannelConfig config;
    config.id = "bench";
    config.source = "web";
    config.url = "file://" + (folder / "page.html").string();
    config.format = "1080p50";
    for (int i = 0; i < 4; ++i) {
        OutputConfig o;
        o.id = "o" + std::to_string(i + 1);
        o.type = "ndi";
        config.outputs.push_back(o);
    }
    auto gpu = capture::createGpuContext();
    int made = 0;
    ChannelParts parts;
    parts.outputs = [&](const OutputConfig&, const std::shared_ptr<capture::GpuContext>&) {
        auto out = std::make_unique<test::FakeOutput>("ndi");
        // Two fill-only and two fill-and-key senders.
        if (made++ % 2) out->format = {scanout::PixelFormat::UYVA, true, false, 0.0f};
        return std::unique_ptr<scanout::VideoOutput>(std::move(out));
    };
    Channel channel(config, gpu, false, 0, std::move(parts));
    channel.start();
    runUi(3000); // the engine starts and the first pictures arrive

    const auto& stats = channel.statistics();
    const std::uint64_t skippedBefore = stats.framesSkipped.load();
    const std::uint64_t renderedBefore = stats.framesRendered.load();
    double workMax = 0, workSum = 0, lateMax = 0, lateSum = 0, pageFps = 0, channelFps = 0, convertMs = 0;
    int seconds = 0;
    for (auto _ : state) {
        for (int s = 0; s < 10; ++s) {
            runUi(1000);
            const double work = stats.maxWorkMs.load(), late = stats.maxLateMs.load();
            workMax = std::max(workMax, work);
            workSum += work;
            lateMax = std::max(lateMax, late);
            lateSum += late;
            pageFps += stats.browserFps.load();
            channelFps += stats.outputFps.load();
            convertMs += stats.convertMs.load();
            ++seconds;
        }
    }
    const double n = std::max(seconds, 1);
    state.counters["tick_work_ms_max"] = workMax;
    state.counters["tick_work_ms_max_per_s_avg"] = workSum / n;
    state.counters["deliver_ms_avg"] = convertMs / n;
    state.counters["clock_late_ms_max"] = lateMax;
    state.counters["clock_late_ms_max_per_s_avg"] = lateSum / n;
    state.counters["skipped_ticks"] = static_cast<double>(stats.framesSkipped.load() - skippedBefore);
    state.counters["ticks"] = static_cast<double>(stats.framesRendered.load() - renderedBefore);
    state.counters["page_fps"] = pageFps / n;
    state.counters["channel_fps"] = channelFps / n;

    channel.stop();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (browser::browsers::count() > 0 && std::chrono::steady_clock::now() < end) runUi(50);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The channel's own work per tick, without a page: a clock that never waits
// lets the loop run flat out over four outputs in two formats.
void BM_RenderTick1080pFourOutputs(benchmark::State& state) {
    setLogLevel(LogLevel::warn);
    ChannelConfig config;
    config.id = "tick";
    config.source = "ndi";
    config.format = "1080p50";
    for (int i = 0; i < 4; ++i) {
        OutputConfig o;
        o.id = "o" + std::to_string(i + 1);
        config.outputs.push_back(o);
    }
    test::ManualTime time;
    int made = 0;
    ChannelParts parts;
    parts.time = &time;
    parts.input = [](const ChannelConfig&) { return std::make_unique<test::IdleInput>(); };
    parts.outputs = [&](const OutputConfig&, const std::shared_ptr<capture::GpuContext>&) {
        auto out = std::make_unique<test::FakeOutput>("ndi");
        if (made++ % 2) out->format = {scanout::PixelFormat::UYVA, true, false, 0.0f};
        return std::unique_ptr<scanout::VideoOutput>(std::move(out));
    };
    Channel channel(config, capture::createGpuContext(), false, 0, std::move(parts));
    channel.start();
    const auto& stats = channel.statistics();
    std::uint64_t ticks = 0;
    for (auto _ : state) {
        const std::uint64_t before = stats.framesRendered.load();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        ticks += stats.framesRendered.load() - before;
    }
    channel.stop();
    state.counters["ticks"] = static_cast<double>(ticks);
    state.counters["tick_ms"] = ticks ? 3000.0 * static_cast<double>(state.iterations()) / ticks : 0.0;
}

BENCHMARK(BM_RenderTick1080pFourOutputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_WebChannel1080p50FourOutputs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
