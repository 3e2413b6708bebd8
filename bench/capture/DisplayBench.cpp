// Milliseconds per window picture of the display kernel alone (the Time
// column): a 1080p frame into 1920x1080 and 640x360 windows, on one thread
// and on the context's pool; the frame opaque, or clear but for a 240 px box
// (the last argument 1), as a transparent page over the checkerboard. The put to the display is measured apart, in
// qn_channel_bench (BM_WindowPresent).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <qn/capture/CpuContext.h>

#include "Kernels.h"
#include "linux/CpuContext.h"

namespace {

using namespace qn::capture;

void BM_DisplayKernel(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const unsigned threads = static_cast<unsigned>(state.range(2));
    std::vector<std::uint8_t> frame(1920u * 1080u * 4u);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i * 37) & 0xff);
    for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
    if (state.range(3) == 1)
        for (std::size_t i = 0; i < frame.size(); i += 4) {
            const std::size_t x = (i / 4) % 1920, y = (i / 4) / 1920;
            if (x < 800 || x >= 1040 || y < 420 || y >= 660) frame[i] = frame[i + 1] = frame[i + 2] = frame[i + 3] = 0;
        }
    auto context = std::static_pointer_cast<CpuContext>(createCpuContext(threads == 0 ? 4 : threads));
    DisplayParams p;
    p.width = p.picWidth = width;
    p.height = p.picHeight = height;
    p.checker = true;
    std::vector<std::uint8_t> window(static_cast<std::size_t>(width) * height * 4);
    ResampleScratch scratch;
    for (auto _ : state) {
        displayPicture({frame.data(), 1920, 1080, 1920 * 4}, p, window.data(), static_cast<std::size_t>(width) * 4,
                       scratch, &context->pool());
        benchmark::DoNotOptimize(window.data());
    }
}
BENCHMARK(BM_DisplayKernel)
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 4, 0})
    ->Args({1920, 1080, 1, 1})
    ->Args({1920, 1080, 4, 1})
    ->Args({640, 360, 1, 0})
    ->Args({640, 360, 4, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace
