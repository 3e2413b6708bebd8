// Milliseconds per 1920x1080 frame (the Time column) for each conversion, the previews and the
// field copy, on one thread (threads:1) and on the context's pool.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>

namespace {

using qn::capture::FrameSurface;
using qn::scanout::ConvertOptions;
using qn::scanout::FrameFormat;
using qn::scanout::FrameView;
using qn::scanout::PixelFormat;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A premultiplied picture with every alpha level, so no fast path is taken by luck.
std::vector<std::uint8_t> testPicture() {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            const int a = (x + y) & 255;
            p[0] = static_cast<std::uint8_t>(x * 7 % (a + 1));
            p[1] = static_cast<std::uint8_t>(y * 3 % (a + 1));
            p[2] = static_cast<std::uint8_t>((x ^ y) % (a + 1));
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    return px;
}

struct Fixture {
    std::shared_ptr<qn::capture::GpuContext> context;
    std::unique_ptr<FrameSurface> surface;

    explicit Fixture(unsigned threads) {
        context = qn::capture::createCpuContext(threads);
        surface = qn::capture::createFrameSurface(context, kWidth, kHeight, true);
        const auto px = testPicture();
        surface->writePixels(px.data(), kWidth, kHeight, kWidth * 4);
        surface->copyToField(0);
        surface->copyToField(1);
    }
};

Fixture& fixture(unsigned threads) {
    static Fixture single(1);
    static Fixture pooled(0 + 8);
    return threads == 1 ? single : pooled;
}

void BM_Convert(benchmark::State& state, PixelFormat format, bool unpremultiply, bool weave, float flicker) {
    auto& f = fixture(static_cast<unsigned>(state.range(0)));
    FrameFormat fmt{format, unpremultiply, weave, flicker};
    ConvertOptions options{weave, flicker, weave ? -1 : 0};
    std::uint64_t sum = 0;
    for (auto _ : state) {
        f.surface->convert(fmt, 0, [&](const FrameView& v) { sum += v.data[v.size / 2]; }, options);
    }
    benchmark::DoNotOptimize(sum);
}

void BM_Preview(benchmark::State& state) {
    auto& f = fixture(static_cast<unsigned>(state.range(0)));
    const int width = static_cast<int>(state.range(1));
    std::uint64_t sum = 0;
    for (auto _ : state) {
        f.surface->preview(width, width * kHeight / kWidth, [&](const FrameView& v) { sum += v.data[0]; }, true);
    }
    benchmark::DoNotOptimize(sum);
}

void BM_CopyToField(benchmark::State& state) {
    auto& f = fixture(static_cast<unsigned>(state.range(0)));
    int field = 0;
    for (auto _ : state) f.surface->copyToField(field ^= 1);
}

// The best of the repetitions (--benchmark_repetitions=N) shows the cost on
// an idle machine; the pool suffers most when other work preempts a worker.
double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void threadArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", best);
}

} // namespace

BENCHMARK_CAPTURE(BM_Convert, bgra, PixelFormat::BGRA, false, false, 0.0f)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_Convert, bgra_straight, PixelFormat::BGRA, true, false, 0.0f)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_Convert, bgra_weave_flicker, PixelFormat::BGRA, false, true, 0.2f)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_Convert, uyvy, PixelFormat::UYVY, false, false, 0.0f)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_Convert, uyvy_weave_flicker, PixelFormat::UYVY, false, true, 0.2f)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_Convert, uyva, PixelFormat::UYVA, false, false, 0.0f)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_Convert, uyva_straight, PixelFormat::UYVA, true, false, 0.0f)->Apply(threadArgs);
BENCHMARK_CAPTURE(BM_Convert, uyva_weave_flicker, PixelFormat::UYVA, false, true, 0.2f)->Apply(threadArgs);
BENCHMARK(BM_Preview)->ArgNames({"threads", "width"})->Args({1, 480})->Args({8, 480})->Args({1, 960})->Args({8, 960})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", best);
BENCHMARK(BM_CopyToField)->Apply(threadArgs);
