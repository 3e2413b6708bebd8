#include <benchmark/benchmark.h>

#include <vector>

#include "qn/scanout/PictureEncoding.h"

namespace {

std::vector<std::uint8_t> frame1080() {
    std::vector<std::uint8_t> bytes(1920u * 1080u * 4u);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 11));
    return bytes;
}

void BM_EncodeJpeg1080(benchmark::State& state) {
    static const auto bytes = frame1080();
    const qn::scanout::FrameView view{qn::scanout::PixelFormat::BGRA, 1920, 1080, bytes.data(), bytes.size(), 1920 * 4, 0};
    const int width = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(qn::scanout::encodeJpeg(view, width, 0.88f));
}
BENCHMARK(BM_EncodeJpeg1080)->Arg(0)->Arg(480)->Unit(benchmark::kMillisecond);

} // namespace
