// Two-source transitions (mix, dip, wipe, push, slide) with up to eight keyed
// layers over them and a fade to black under nothing. Colour is
// premultiplied, 0..255 in floats until the final rounding.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CompositionKernels.h"
#include "RowPool.h"

namespace qn::capture {

namespace {

typedef float Pixel4 __attribute__((vector_size(16)));
typedef std::uint8_t Bytes4 __attribute__((vector_size(4)));

constexpr float kInv255 = 1.0f / 255.0f;

inline float saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

inline Pixel4 loadPixel(const std::uint8_t* p) {
    Bytes4 b;
    std::memcpy(&b, p, 4);
    return __builtin_convertvector(b, Pixel4);
}

const Pixel4 kOpaqueBlack = {0.0f, 0.0f, 0.0f, 255.0f};

// A source at (x, y); outside the raster or without a picture: opaque black.
inline Pixel4 at(const Picture& pic, int x, int y) {
    if (!pic.data || x < 0 || y < 0 || x >= pic.width || y >= pic.height) return kOpaqueBlack;
    return loadPixel(pic.data + static_cast<std::size_t>(y) * pic.stride + 4 * static_cast<std::size_t>(x));
}

inline Pixel4 lerp(Pixel4 a, Pixel4 b, float t) { return a + (b - a) * t; }

inline Pixel4 colour(const float c[4]) { return Pixel4{c[2] * 255.0f, c[1] * 255.0f, c[0] * 255.0f, c[3] * 255.0f}; }

inline float patternValue(int pattern, float ux, float uy, float aspect) {
    switch (pattern) {
    case 0: return ux;
    case 1: return 1.0f - ux;
    case 2: return 1.0f - uy;
    case 3: return uy;
    case 4: return std::fabs(ux - 0.5f) * 2.0f;
    case 5: return std::fabs(uy - 0.5f) * 2.0f;
    case 6: return (ux + uy) * 0.5f;
    case 7: {
        const float dx = (ux - 0.5f) * aspect, dy = uy - 0.5f;
        return std::sqrt(dx * dx + dy * dy) / std::sqrt(aspect * aspect * 0.25f + 0.25f);
    }
    case 8: return std::max(std::fabs(ux - 0.5f), std::fabs(uy - 0.5f)) * 2.0f;
    default: return std::fabs(ux - 0.5f) + std::fabs(uy - 0.5f);
    }
}

inline std::uint8_t to8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
}

} // namespace

void composeTransition(const TransitionKernelParams& P, std::uint8_t* dst, std::size_t dstStride, RowPool* pool) {
    const int W = P.width, H = P.height;
    const Pixel4 dip = colour(P.dipColor), borderColour = colour(P.borderColor);
    const float aspect = static_cast<float>(W) / static_cast<float>(H);
    const float soft = std::max(P.softness, 1.0f / static_cast<float>(std::min(W, H)));
    const float margin = P.border * 0.5f + soft;
    const float edge = -margin + P.position * (1.0f + 2.0f * margin);
    int dir = P.pattern & 3;
    if (P.reverse) dir ^= 1;
    const bool horizontal = dir < 2;
    const int size = horizontal ? W : H;
    const int o = static_cast<int>(std::nearbyint(P.position * static_cast<float>(size)));
    const bool fromStart = dir == 0 || dir == 3;
    const int sign = fromStart ? 1 : -1;
    const float fade = saturate(P.fade);

    auto rows = [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            std::uint8_t* __restrict out = dst + static_cast<std::size_t>(y) * dstStride;
            const float uy = (static_cast<float>(y) + 0.5f) / static_cast<float>(H);
            for (int x = 0; x < W; ++x) {
                Pixel4 c;
                if (P.position <= 0.0f) {
                    c = at(P.a, x, y);
                } else if (P.position >= 1.0f) {
                    c = at(P.b, x, y);
                } else if (P.kind == 1) {
                    c = P.position < 0.5f ? lerp(at(P.a, x, y), dip, 2.0f * P.position)
                                          : lerp(dip, at(P.b, x, y), 2.0f * P.position - 1.0f);
                } else if (P.kind == 2) {
                    const float ux = (static_cast<float>(x) + 0.5f) / static_cast<float>(W);
                    float v = patternValue(P.pattern, ux, uy, aspect);
                    if (P.reverse) v = 1.0f - v;
                    const float d = v - edge;
                    c = lerp(at(P.b, x, y), at(P.a, x, y), saturate(d / soft + 0.5f));
                    if (P.border > 0.0f) {
                        const float b = 1.0f - saturate((std::fabs(d) - P.border * 0.5f) / soft + 0.5f);
                        c = lerp(c, borderColour, b);
                    }
                } else if (P.kind == 3 || P.kind == 4) {
                    const int coord = horizontal ? x : y;
                    const int t = fromStart ? coord : size - 1 - coord;
                    const int dx = horizontal ? sign : 0, dy = horizontal ? 0 : sign;
                    if (t < o) {
                        c = at(P.b, x + dx * (size - o), y + dy * (size - o));
                    } else if (P.kind == 3) {
                        c = at(P.a, x - dx * o, y - dy * o);
                    } else {
                        c = at(P.a, x, y);
                    }
                } else {
                    c = lerp(at(P.a, x, y), at(P.b, x, y), P.position);
                }
                for (int k = 0; k < P.layerCount; ++k) {
                    const std::uint8_t* lp = P.layers[k].data + static_cast<std::size_t>(y) * P.layers[k].stride + 4 * x;
                    std::uint32_t word;
                    std::memcpy(&word, lp, 4);
                    if (word == 0) continue; // transparent: nothing over
                    const Pixel4 L = loadPixel(lp) * P.levels[k];
                    c = L + c * (1.0f - L[3] * kInv255);
                }
                if (fade > 0.0f) c = lerp(c, kOpaqueBlack, fade);
                if (P.opaque) c[3] = 255.0f;
                out[4 * x] = to8(c[0]);
                out[4 * x + 1] = to8(c[1]);
                out[4 * x + 2] = to8(c[2]);
                out[4 * x + 3] = to8(c[3]);
            }
        }
    };
    if (pool) {
        pool->parallelRows(H, rows);
    } else {
        rows(0, H);
    }
}

} // namespace qn::capture
