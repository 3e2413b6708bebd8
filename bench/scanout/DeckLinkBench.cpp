// The DeckLink output against the simulated card: the render thread's
// sendVideo + sendAudio per 1080p tick (goal: under 2 ms), the lateness of
// ticks against the card's clock at 1080p50, and framesLate after a 40 ms
// render stall.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <qn/scanout/DeckLinkDevices.h>
#include <qn/scanout/DeckLinkOutput.h>
#include <qn/scanout/VideoMode.h>

using namespace qn::scanout;
using Clock = std::chrono::steady_clock;

namespace {

// The simulated driver must be on the library path (LD_LIBRARY_PATH=build/decklink-sim).
bool haveCard(benchmark::State& state) {
    std::string error;
    if (!listDeckLinkDevices(&error).empty()) return true;
    state.SkipWithError(error.empty() ? "no DeckLink card" : error.c_str());
    return false;
}

struct Tick {
    std::vector<std::uint8_t> picture;
    FrameView view;
    std::vector<float> left, right;
    const float* channels[2];
    AudioBlock audio;
    Tick(int bytesPerPixel) : left(960, 0.25f), right(960, -0.25f) {
        picture.assign(std::size_t(1920) * 1080 * std::size_t(bytesPerPixel), 0x40);
        view.format = bytesPerPixel == 4 ? PixelFormat::BGRA : PixelFormat::UYVY;
        view.width = 1920;
        view.height = 1080;
        view.data = picture.data();
        view.size = picture.size();
        view.stride = std::size_t(1920 * bytesPerPixel);
        channels[0] = left.data();
        channels[1] = right.data();
        audio = AudioBlock{channels, 2, 960, 48000, 0};
    }
};

void BM_SendTick1080(benchmark::State& state) {
    if (!haveCard(state)) return;
    const bool keying = state.range(0) != 0;
    DeckLinkOutputOptions options;
    options.keying = keying ? KeyingMode::Internal : KeyingMode::None;
    DeckLinkOutput output(options);
    if (!output.start(*findVideoMode("1080p50"))) {
        state.SkipWithError(output.status().message.c_str());
        return;
    }
    Tick tick(keying ? 4 : 2);
    for (auto _ : state) {
        state.PauseTiming();
        output.waitReady(1000);
        state.ResumeTiming();
        output.sendVideo(tick.view);
        output.sendAudio(tick.audio);
    }
    state.SetLabel(keying ? "BGRA" : "UYVY");
}
BENCHMARK(BM_SendTick1080)->Arg(0)->Arg(1)->Iterations(250)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 ticks paced by waitReady: how late each tick starts after the previous
// frame's slot, and framesLate after one 40 ms stall.
void BM_CardClock1080p50(benchmark::State& state) {
    if (!haveCard(state)) return;
    DeckLinkOutput output(DeckLinkOutputOptions{});
    if (!output.start(*findVideoMode("1080p50"))) {
        state.SkipWithError(output.status().message.c_str());
        return;
    }
    Tick tick(2);
    std::vector<double> intervalsMs;
    for (auto _ : state) {
        auto last = Clock::now();
        for (int i = 0; i < 500; ++i) {
            output.waitReady(1000);
            const auto now = Clock::now();
            intervalsMs.push_back(std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
            output.sendVideo(tick.view);
            output.sendAudio(tick.audio);
        }
        const auto lateBefore = output.status().framesLate;
        std::this_thread::sleep_for(std::chrono::milliseconds(40)); // within the 60 ms the preroll holds
        output.waitReady(1000);
        output.sendVideo(tick.view);
        state.counters["framesLateAfterStall"] = double(output.status().framesLate - lateBefore);
    }
    std::sort(intervalsMs.begin(), intervalsMs.end());
    state.counters["tickMedianMs"] = intervalsMs[intervalsMs.size() / 2];
    state.counters["tickP99Ms"] = intervalsMs[intervalsMs.size() * 99 / 100];
    state.counters["tickMaxMs"] = intervalsMs.back();
    state.counters["framesOut"] = double(output.status().framesOut);
    state.counters["framesDropped"] = double(output.status().framesDropped);
}
BENCHMARK(BM_CardClock1080p50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
