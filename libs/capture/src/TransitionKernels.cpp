// Two-source transitions (mix, dip, wipe, push, slide) with up to eight keyed
// layers over them and a fade to black under nothing. Colour is
// premultiplied, 0..255 in floats until the final rounding.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "CompositionKernels.h"
#include "PixelLanes.h"
#include "RowPool.h"

namespace qn::capture {

namespace {


constexpr float kInv255 = 1.0f / 255.0f;

inline float saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }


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

} // namespace

namespace {

thread_local std::vector<float> rowColour; // premultiplied, 0..255, four a pixel

inline void put(float* row, int x, Pixel4 c) { std::memcpy(row + 4 * x, &c, sizeof c); }
inline Pixel4 get(const float* row, int x) {
    Pixel4 c;
    std::memcpy(&c, row + 4 * x, sizeof c);
    return c;
}

} // namespace

void composeTransition(const TransitionKernelParams& P, std::uint8_t* dst, std::size_t dstStride, RowPool* pool) {
    const int W = P.width, H = P.height;
    const Pixel4 dip = colour(P.dipColor), borderColour = colour(P.borderColor);
    const float aspect = static_cast<float>(W) / static_cast<float>(H);
    const float soft = std::max(P.softness, 1.0f / static_cast<float>(std::min(W, H)));
    const float invSoft = 1.0f / soft;
    const float invW = 1.0f / static_cast<float>(W), invH = 1.0f / static_cast<float>(H);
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
    const int kind = P.position <= 0.0f ? -1 : P.position >= 1.0f ? -2 : P.kind;

    auto rows = [&](int first, int end) {
        if (rowColour.size() < static_cast<std::size_t>(W) * 4) rowColour.resize(static_cast<std::size_t>(W) * 4);
        float* row = rowColour.data();
        for (int y = first; y < end; ++y) {
            // The transition of A and B.
            switch (kind) {
            case -1:
                for (int x = 0; x < W; ++x) put(row, x, at(P.a, x, y));
                break;
            case -2:
                for (int x = 0; x < W; ++x) put(row, x, at(P.b, x, y));
                break;
            case 1:
                for (int x = 0; x < W; ++x) {
                    put(row, x,
                        P.position < 0.5f ? lerp(at(P.a, x, y), dip, 2.0f * P.position)
                                          : lerp(dip, at(P.b, x, y), 2.0f * P.position - 1.0f));
                }
                break;
            case 2: {
                const float uy = (static_cast<float>(y) + 0.5f) * invH;
                for (int x = 0; x < W; ++x) {
                    const float ux = (static_cast<float>(x) + 0.5f) * invW;
                    float v = patternValue(P.pattern, ux, uy, aspect);
                    if (P.reverse) v = 1.0f - v;
                    const float d = v - edge;
                    Pixel4 c = lerp(at(P.b, x, y), at(P.a, x, y), saturate(d * invSoft + 0.5f));
                    if (P.border > 0.0f) {
                        const float b = 1.0f - saturate((std::fabs(d) - P.border * 0.5f) * invSoft + 0.5f);
                        c = lerp(c, borderColour, b);
                    }
                    put(row, x, c);
                }
                break;
            }
            case 3:
            case 4:
                for (int x = 0; x < W; ++x) {
                    const int coord = horizontal ? x : y;
                    const int t = fromStart ? coord : size - 1 - coord;
                    const int dx = horizontal ? sign : 0, dy = horizontal ? 0 : sign;
                    Pixel4 c;
                    if (t < o) {
                        c = at(P.b, x + dx * (size - o), y + dy * (size - o));
                    } else if (kind == 3) {
                        c = at(P.a, x - dx * o, y - dy * o);
                    } else {
                        c = at(P.a, x, y);
                    }
                    put(row, x, c);
                }
                break;
            default:
                for (int x = 0; x < W; ++x) put(row, x, lerp(at(P.a, x, y), at(P.b, x, y), P.position));
            }
            // Keyed layers over it, lowest first; their transparent pixels add nothing.
            for (int k = 0; k < P.layerCount; ++k) {
                const std::uint8_t* line = P.layers[k].data + static_cast<std::size_t>(y) * P.layers[k].stride;
                const float level = P.levels[k];
                for (int x = 0; x < W; ++x) {
                    if ((x & 3) == 0 && x + 4 <= W) {
                        std::uint64_t words[2];
                        std::memcpy(words, line + 4 * x, sizeof words);
                        if ((words[0] | words[1]) == 0) {
                            x += 3;
                            continue;
                        }
                    }
                    std::uint32_t word;
                    std::memcpy(&word, line + 4 * x, 4);
                    if (word == 0) continue;
                    const Pixel4 L = loadPixel(line + 4 * x) * level;
                    put(row, x, L + get(row, x) * (1.0f - L[3] * kInv255));
                }
            }
            std::uint8_t* __restrict out = dst + static_cast<std::size_t>(y) * dstStride;
            if (fade > 0.0f || P.opaque) {
                for (int x = 0; x < W; ++x) {
                    Pixel4 c = get(row, x);
                    if (fade > 0.0f) c = lerp(c, kOpaqueBlack, fade);
                    if (P.opaque) c[3] = 255.0f;
                    put(row, x, c);
                }
            }
            rowTo8(row, out, 4 * W);
        }
    };
    runRows(pool, H, rows);
}

} // namespace qn::capture
