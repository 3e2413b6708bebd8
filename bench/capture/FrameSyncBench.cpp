// Milliseconds per input frame pushed into a 1920x1080 synchroniser (the
// conversion into the output frame), with 1 and 4 conversion workers.
// Goals with 4 workers: 1080 unscaled under 1.5 ms, 720p into 1080 under 3 ms.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include <qn/capture/FrameSync.h>

namespace {

using qn::capture::FrameSync;
using qn::scanout::FitMode;
using qn::scanout::PixelFormat;

struct Input {
    std::vector<std::uint8_t> pixels;
    qn::scanout::InputVideoFrame frame;
};

Input makeInput(int width, int height, PixelFormat format, bool interlaced) {
    Input in;
    const std::int64_t stride = format == PixelFormat::BGRA ? width * 4LL : (width + 1) / 2 * 4LL;
    const std::int64_t size = height * stride + (format == PixelFormat::UYVA ? std::int64_t(width) * height : 0);
    in.pixels.resize(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    in.frame.format = format;
    in.frame.width = width;
    in.frame.height = height;
    in.frame.stride = stride;
    in.frame.size = size;
    in.frame.data = in.pixels.data();
    in.frame.interlaced = interlaced;
    in.frame.rate = {25, 1}; // not the output's rate: the newest frame replaces the last, no slot runs out
    return in;
}

// Arguments: input width, height, format, interlaced, hardware threads (4: 1 worker, 16: 4 workers).
void BM_Push(benchmark::State& state) {
    const Input in = makeInput(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                               static_cast<PixelFormat>(state.range(2)), state.range(3) != 0);
    FrameSync sync(1920, 1080, FitMode::Fit, {50, 1}, false, qn::scanout::steadyTimeSource(),
                   static_cast<unsigned>(state.range(4)));
    for (auto _ : state) sync.push(in.frame);
    state.SetLabel(std::to_string(sync.workers()) + " worker(s)");
}

void Cases(benchmark::internal::Benchmark* b) {
    const int uyvy = static_cast<int>(PixelFormat::UYVY);
    const int uyva = static_cast<int>(PixelFormat::UYVA);
    for (const int threads : {4, 16}) {
        b->Args({720, 576, uyvy, 0, threads});
        b->Args({1280, 720, uyvy, 0, threads});
        b->Args({1920, 1080, uyvy, 0, threads});
        b->Args({1920, 1080, uyva, 0, threads});
        b->Args({1920, 1080, uyvy, 1, threads}); // interlaced, unscaled
        b->Args({720, 576, uyvy, 1, threads});   // interlaced, scaled per field
    }
}

BENCHMARK(BM_Push)->Apply(Cases)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
