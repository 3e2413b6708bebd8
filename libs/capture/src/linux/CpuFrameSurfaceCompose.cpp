// Composition on a CPU frame surface: placed layers into an output picture
// or into the frame, and transitions with keyed layers into the frame.

#include <algorithm>

#include "../PlacedSetup.h"
#include "CpuFrameSurface.h"

namespace qn::capture {

// The surfaces a composition reads, each locked shared once, in the order
// first met; released together when the composition is done.
struct CpuFrameSurface::Sources {
    static constexpr int kMax = 2 + 8 + 16;
    CpuFrameSurface* held[kMax] = {};
    int count = 0;

    Sources() = default;
    Sources(const Sources&) = delete;
    Sources& operator=(const Sources&) = delete;
    ~Sources() {
        for (int i = 0; i < count; ++i) held[i]->unlockFrameShared();
    }

    // The front frame of s, locked for the rest of the composition.
    Picture read(CpuFrameSurface* s) {
        bool known = false;
        for (int i = 0; i < count; ++i) known = known || held[i] == s;
        if (!known && count < kMax) {
            s->lockFrameShared();
            held[count++] = s;
        }
        return s->frontFrame();
    }
};

namespace {

int layerCount(const void* layers, int count) {
    if (!layers) return 0;
    return std::clamp(count, 0, 8);
}

} // namespace

void CpuFrameSurface::placedParams(const PlacedLayer* layers, int count, FrameSurface* page, Sources& sources,
                                   PlacedParams& params) {
    params.width = width_;
    params.height = height_;
    params.count = count;
    const bool cull = culling_.load();
    // A source this surface can read: another CPU surface (never the target).
    auto readable = [&](FrameSurface* s) -> CpuFrameSurface* {
        auto* cpu = dynamic_cast<CpuFrameSurface*>(s);
        return cpu && cpu != this ? cpu : nullptr;
    };
    for (int i = 0; i < count; ++i) {
        const PlacedLayer& rec = layers[i];
        LayerSources src;
        if (!rec.surface || rec.surface == page) {
            src.kind = LayerSources::Page;
        } else if (CpuFrameSurface* cpu = readable(rec.surface)) {
            src.kind = LayerSources::Layer;
            src.layer = sources.read(cpu);
            for (int k = 0; k < 2; ++k) {
                const PlacedMask& m = rec.masks[k];
                if (m.shape) continue;
                if (CpuFrameSurface* mask = readable(m.surface)) src.masks[k] = sources.read(mask);
            }
        }
        setupPlacedLayer(rec, src, width_, height_, cull, params.layers[i]);
    }
}

bool CpuFrameSurface::composeToField(int field, const PlacedLayer* layers, int count) {
    const int n = layerCount(layers, count);
    std::lock_guard composition(context_->compositionLock());
    return writeComposed(field, [&](const Picture& page, std::uint8_t* target) {
        Sources sources;
        placedParams(layers, n, this, sources, placed_);
        composePlaced(placed_, page, target, rowBytes_, &context_->pool());
    });
}

bool CpuFrameSurface::composeFrom(FrameSurface* source, const PlacedLayer* layers, int count) {
    auto* src = dynamic_cast<CpuFrameSurface*>(source);
    if (!src || src == this || src->width() != width_ || src->height() != height_) return false;
    const int n = layerCount(layers, count);
    std::lock_guard composition(context_->compositionLock());
    drawFrame([&](std::uint8_t* back) {
        Sources sources;
        const Picture page = sources.read(src);
        placedParams(layers, n, source, sources, placed_);
        composePlaced(placed_, page, back, rowBytes_, &context_->pool());
    });
    return true;
}

bool CpuFrameSurface::compose(FrameSurface* a, FrameSurface* b, const TransitionParams& params,
                              const KeyedLayer* layers, int count) {
    if (a == this || b == this) return false;
    auto sameSize = [&](FrameSurface* s) -> CpuFrameSurface* {
        auto* cpu = dynamic_cast<CpuFrameSurface*>(s);
        return cpu && cpu != this && cpu->width() == width_ && cpu->height() == height_ ? cpu : nullptr;
    };
    std::lock_guard composition(context_->compositionLock());
    drawFrame([&](std::uint8_t* back) {
        Sources sources;
        TransitionKernelParams& t = transition_;
        t = TransitionKernelParams{};
        setupTransition(params, width_, height_, t);
        if (CpuFrameSurface* sa = sameSize(a)) t.a = sources.read(sa);
        if (CpuFrameSurface* sb = sameSize(b)) t.b = sources.read(sb);
        for (int i = 0; layers && i < count && t.layerCount < 8; ++i) {
            CpuFrameSurface* s = sameSize(layers[i].surface);
            const float level = clampUnit(layers[i].level);
            if (!s || !(level > 0.0f)) continue;
            t.layers[t.layerCount] = sources.read(s);
            t.levels[t.layerCount] = level;
            ++t.layerCount;
        }
        composeTransition(t, back, rowBytes_, &context_->pool());
    });
    return true;
}

} // namespace qn::capture
