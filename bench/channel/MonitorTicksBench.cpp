// A 1080p50 channel on a private Xvfb with a 3840x2160 window output, two
// 960x540 native views (program and preview presenters) and two other
// outputs, for ten seconds of the real clock: ticks a second, skipped ticks,
// pictures the other outputs missed, and the window's shown and dropped
// pictures. The argument 0 runs the same channel without window and views,
// to tell what the machine's load costs from what the monitors cost. Run it
// beside a load (e.g. eight busy processes).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <qn/capture/GpuContext.h>
#include <qn/capture/WindowPresenter.h>
#include <qn/channel/Channel.h>
#include <qn/channel/WindowOutputX11.h>
#include <qn/web/Log.h>

#include "../../libs/capture/tests/PrivateDisplay.h"
#include "FakeOutputs.h"

namespace {

using namespace qn;
using namespace qn::channel;

std::unique_ptr<X11WindowOutput> viewWindow(const std::shared_ptr<capture::GpuContext>& gpu, int x, int y) {
    WindowOutput::Options options;
    options.x = x;
    options.y = y;
    options.width = 960;
    options.height = 540;
    auto window = std::make_unique<X11WindowOutput>(options, gpu);
    window->start(scanout::VideoMode{});
    return window;
}

void BM_ChannelTicksWithMonitors(benchmark::State& state) {
    setLogLevel(LogLevel::warn);
    qn::test::PrivateDisplay display("4800x2160x24");
    if (!display.ok()) {
        state.SkipWithError("no X display");
        return;
    }
    ChannelConfig config;
    config.id = "monitors";
    config.source = "ndi";
    config.format = "1080p50";
    OutputConfig window;
    window.id = "w1";
    window.type = "window";
    window.window.width = 3840;
    window.window.height = 2160;
    const bool monitors = state.range(0) == 1;
    if (monitors) config.outputs.push_back(window);
    for (int i = 0; i < 2; ++i) {
        OutputConfig o;
        o.id = "n" + std::to_string(i + 1);
        config.outputs.push_back(o);
    }
    std::vector<test::FakeOutput*> others;
    auto gpu = capture::createGpuContext();
    ChannelParts parts;
    parts.input = [](const ChannelConfig&) { return std::make_unique<test::IdleInput>(); };
    parts.outputs = [&](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>& g)
        -> std::unique_ptr<scanout::VideoOutput> {
        if (o.type == "window") return makeOutput(o, g);
        auto out = std::make_unique<test::FakeOutput>("ndi");
        others.push_back(out.get());
        return out;
    };
    auto programWindow = viewWindow(gpu, 3840, 0);
    auto previewWindow = viewWindow(gpu, 3840, 540);
    std::map<std::string, std::shared_ptr<capture::WindowPresenter>> views;
    for (auto [name, w] : {std::pair{"program", programWindow.get()}, std::pair{"preview", previewWindow.get()}}) {
        if (!monitors) break;
        auto view = capture::createWindowPresenter(gpu, w->windowId());
        if (!view) {
            state.SkipWithError("no presenter");
            return;
        }
        view->setGeometry(960, 540, 0, 0, 960, 540);
        views[name] = view;
    }
    Channel channel(config, gpu, false, 0, std::move(parts));
    channel.start();
    channel.setPresenters(views);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const auto& stats = channel.statistics();
    auto frames = [&] {
        std::uint64_t least = ~0ull;
        for (auto* o : others) least = std::min<std::uint64_t>(least, o->frameCount());
        return least;
    };
    auto windowStatus = [&] {
        for (const auto& [output, status] : channel.outputStatuses())
            if (output.type == "window") return status;
        return scanout::OutputStatus{};
    };
    double seconds = 0;
    std::uint64_t ticks = 0, skipped = 0, missed = 0;
    std::int64_t shown = 0, dropped = 0;
    for (auto _ : state) {
        const std::uint64_t rendered0 = stats.framesRendered.load(), skipped0 = stats.framesSkipped.load();
        const std::uint64_t frames0 = frames();
        const auto w0 = windowStatus();
        const auto begin = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        const auto w1 = windowStatus();
        const std::uint64_t frames1 = frames();
        const std::uint64_t rendered1 = stats.framesRendered.load(), skipped1 = stats.framesSkipped.load();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        ticks += rendered1 - rendered0;
        skipped += skipped1 - skipped0;
        missed += (rendered1 - rendered0) - std::min(rendered1 - rendered0, frames1 - frames0);
        shown += w1.framesOut - w0.framesOut;
        dropped += w1.framesDropped - w0.framesDropped;
    }
    channel.setPresenters({});
    channel.stop();
    state.counters["ticks_per_s"] = seconds > 0 ? static_cast<double>(ticks) / seconds : 0.0;
    state.counters["skipped_ticks"] = static_cast<double>(skipped);
    state.counters["other_outputs_missed"] = static_cast<double>(missed);
    state.counters["window_shown_per_s"] = seconds > 0 ? static_cast<double>(shown) / seconds : 0.0;
    state.counters["window_dropped_per_s"] = seconds > 0 ? static_cast<double>(dropped) / seconds : 0.0;
}
BENCHMARK(BM_ChannelTicksWithMonitors)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
