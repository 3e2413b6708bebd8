// Milliseconds per 1920x1080 frame for placed layers, transitions and
// pictures, on one thread (threads:1) or on a pool of 8 (threads:0). Goals on
// the pool: placed 1/0 4 ms, 4/8 10 ms, 8/16 12 ms; transition 8 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>

#include "linux/CpuFrameSurface.h"

namespace {

using namespace qn::capture;
using qn::scanout::FitMode;
using qn::scanout::InputVideoFrame;
using qn::scanout::PixelFormat;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

std::vector<std::uint8_t> picture(int w, int h, int seed) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            const int a = 128 + ((x + y + seed) & 127);
            p[0] = static_cast<std::uint8_t>(x * 7 % (a + 1));
            p[1] = static_cast<std::uint8_t>(y * 3 % (a + 1));
            p[2] = static_cast<std::uint8_t>((x ^ y) % (a + 1));
            p[3] = static_cast<std::uint8_t>(a);
        }
    }
    return px;
}

std::unique_ptr<FrameSurface> filled(const std::shared_ptr<GpuContext>& context, int w, int h, int seed) {
    auto s = createFrameSurface(context, w, h, true);
    const auto px = picture(w, h, seed);
    s->writePixels(px.data(), w, h, static_cast<std::size_t>(w) * 4);
    return s;
}

std::shared_ptr<GpuContext> context(int threads) {
    static auto single = createCpuContext(1);
    static auto pooled = createCpuContext(8);
    return threads == 1 ? single : pooled;
}

// A layer of lw x lh placed with its top-left corner at (x, y), scale s.
void place(PlacedLayer& l, float x, float y, float s) {
    const float m[9] = {1 / s, 0, -x / s, 0, 1 / s, -y / s, 0, 0, 1};
    std::copy(m, m + 9, l.transform);
}

struct Scene {
    std::unique_ptr<FrameSurface> target;
    std::vector<std::unique_ptr<FrameSurface>> sources;
    std::vector<PlacedLayer> layers;
};

// layers/masks: 1/0 one full-frame layer at scale 1; 4/8 four 960x540 layers
// (one in perspective) with two masks each; 8/16 eight lower thirds (about a
// frame of area) with two masks each; worst: 8 full-frame layers of 4 x 4 taps.
Scene scene(int threads, int layers, int masks, bool worst) {
    Scene sc;
    auto ctx = context(threads);
    sc.target = filled(ctx, kWidth, kHeight, 1);
    if (worst) {
        // Shrunk three times and a bit across: every pixel takes 4 x 4 taps.
        sc.sources.push_back(filled(ctx, 5780, kHeight, 2));
        for (int i = 0; i < layers; ++i) {
            PlacedLayer l;
            l.surface = sc.sources.back().get();
            const float m[9] = {5780.0f / kWidth, 0, 0, 0, 1, 0, 0, 0, 1};
            std::copy(m, m + 9, l.transform);
            l.opacity = 0.5f;
            sc.layers.push_back(l);
        }
        return sc;
    }
    auto mask = filled(ctx, 512, 512, 3);
    for (int i = 0; i < layers; ++i) {
        PlacedLayer l;
        if (layers == 1) {
            sc.sources.push_back(filled(ctx, kWidth, kHeight, 4));
            place(l, 0, 0, 1);
        } else if (layers <= 4) {
            sc.sources.push_back(filled(ctx, 960, 540, 4 + i));
            place(l, static_cast<float>(i % 2) * 960, static_cast<float>(i / 2) * 540, 1);
            if (i == 3) {
                l.transform[6] = 0.0003f; // perspective
                l.transform[7] = 0.0001f;
            }
        } else {
            sc.sources.push_back(filled(ctx, 960, 270, 4 + i));
            place(l, static_cast<float>(i % 2) * 960, static_cast<float>(i / 2) * 270, 1);
        }
        l.surface = sc.sources.back().get();
        l.radius = 12;
        for (int k = 0; k < 2 && 2 * i + k < masks; ++k) {
            PlacedMask& m = l.masks[k];
            if (k == 0) {
                m.shape = true;
                m.inside = 1;
                m.outside = 0.2f;
            } else {
                m.surface = mask.get();
                m.rect[2] = 0.5f;
                m.rect[3] = 0.5f;
            }
            // The unit square over the layer's own box.
            const float w = static_cast<float>(sc.sources.back()->width());
            const float h = static_cast<float>(sc.sources.back()->height());
            const float mm[9] = {l.transform[0] / w, l.transform[1] / w, l.transform[2] / w,
                                 l.transform[3] / h, l.transform[4] / h, l.transform[5] / h,
                                 l.transform[6], l.transform[7], l.transform[8]};
            std::copy(mm, mm + 9, m.transform);
        }
        sc.layers.push_back(l);
    }
    sc.sources.push_back(std::move(mask));
    return sc;
}

void runPlaced(benchmark::State& state, bool cull, bool worst) {
    const int threads = static_cast<int>(state.range(0));
    Scene sc = scene(threads, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)), worst);
    dynamic_cast<CpuFrameSurface&>(*sc.target).setPlacedCulling(cull);
    int field = 0;
    for (auto _ : state) {
        sc.target->composeToField(field ^= 1, sc.layers.data(), static_cast<int>(sc.layers.size()));
    }
}

void BM_ComposePlaced(benchmark::State& state) { runPlaced(state, true, false); }
void BM_ComposePlacedUnculled(benchmark::State& state) { runPlaced(state, false, false); }
void BM_ComposePlacedWorst(benchmark::State& state) { runPlaced(state, true, true); }

// A circle wipe between two pictures with 8 keyed lower thirds over it.
void BM_ComposeTransition(benchmark::State& state) {
    auto ctx = context(static_cast<int>(state.range(0)));
    auto target = createFrameSurface(ctx, kWidth, kHeight, true);
    auto a = filled(ctx, kWidth, kHeight, 5), b = filled(ctx, kWidth, kHeight, 6);
    std::vector<std::unique_ptr<FrameSurface>> keys;
    std::vector<KeyedLayer> keyed;
    for (int i = 0; i < state.range(1); ++i) {
        keys.push_back(createFrameSurface(ctx, kWidth, kHeight, true));
        const auto px = picture(kWidth, 135, 10 + i);
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(kWidth) * kHeight * 4, 0);
        std::copy(px.begin(), px.end(), frame.begin() + static_cast<std::size_t>(i) * 135 * kWidth * 4);
        keys.back()->writePixels(frame.data(), kWidth, kHeight, kWidth * 4);
        keyed.push_back({keys.back().get(), 0.8f});
    }
    TransitionParams p;
    p.kind = 2;
    p.pattern = 7;
    p.position = 0.4f;
    p.softness = 0.05f;
    p.border = 0.02f;
    for (auto _ : state) target->compose(a.get(), b.get(), p, keyed.data(), static_cast<int>(keyed.size()));
}

std::vector<std::uint8_t> uyvy(int w, int h) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 2);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(16 + (i * 37) % 220);
    return px;
}

void setPicture(benchmark::State& state, int w, int h, FitMode fit) {
    auto ctx = context(static_cast<int>(state.range(0)));
    auto target = createFrameSurface(ctx, kWidth, kHeight, true);
    const auto px = uyvy(w, h);
    InputVideoFrame f;
    f.format = PixelFormat::UYVY;
    f.width = w;
    f.height = h;
    f.data = px.data();
    f.stride = w * 2;
    for (auto _ : state) target->setPicture(f, fit);
}

void BM_SetPictureUyvy1080(benchmark::State& state) { setPicture(state, kWidth, kHeight, FitMode::None); }
void BM_SetPictureUyvy576Fitted(benchmark::State& state) { setPicture(state, 720, 576, FitMode::Fit); }

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void common(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", best);
}

void placedArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "layers", "masks"});
    for (int threads : {1, 0}) {
        b->Args({threads, 1, 0})->Args({threads, 4, 8})->Args({threads, 8, 16});
    }
    common(b);
}

void lowerThirdArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "layers", "masks"})->Args({1, 8, 16})->Args({0, 8, 16});
    common(b);
}

void worstArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"threads", "layers", "masks"})->Args({1, 8, 0})->Args({0, 8, 0});
    common(b);
}

void threadArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("threads")->Arg(1)->Arg(0);
    common(b);
}

} // namespace

BENCHMARK(BM_ComposePlaced)->Apply(placedArgs);
BENCHMARK(BM_ComposePlacedUnculled)->Apply(lowerThirdArgs);
BENCHMARK(BM_ComposePlacedWorst)->Apply(worstArgs);
BENCHMARK(BM_ComposeTransition)->Apply(worstArgs);
BENCHMARK(BM_SetPictureUyvy1080)->Apply(threadArgs);
BENCHMARK(BM_SetPictureUyvy576Fitted)->Apply(threadArgs);
