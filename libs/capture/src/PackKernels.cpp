// Output packing: BGRA, UYVY and UYVY with an alpha plane, with the flicker
// filter, field weaving and straight alpha. A row is first widened into four
// planar float rows (0..255) and then packed, so both loops vectorise.

#include <algorithm>
#include <cstring>
#include <vector>

#include "Kernels.h"
#include "RowPool.h"

namespace qn::capture {

using scanout::PixelFormat;

namespace {

struct PlanarRow {
    std::vector<float> r, g, b, a;
    void ensure(int width) {
        if (static_cast<int>(r.size()) >= width) return;
        r.resize(width);
        g.resize(width);
        b.resize(width);
        a.resize(width);
    }
};

thread_local PlanarRow planar;

// Pixels and packed words are read and written as 32-bit words, which keeps
// every loop contiguous (channel extraction is shifts and masks).
using Word = std::uint32_t __attribute__((may_alias, aligned(1)));

inline int to8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<int>(v + 0.5f);
}

inline float chan(std::uint32_t px, int shift) { return static_cast<float>((px >> shift) & 255u); }

void widenRow(const Word* __restrict src, int width, float* __restrict r, float* __restrict g, float* __restrict b,
              float* __restrict a) {
    for (int i = 0; i < width; ++i) {
        const std::uint32_t px = src[i];
        b[i] = chan(px, 0);
        g[i] = chan(px, 8);
        r[i] = chan(px, 16);
        a[i] = chan(px, 24);
    }
}

// c (1 - 2f) + (up + down) f, on premultiplied values.
void widenRowFlicker(const Word* __restrict cur, const Word* __restrict up, const Word* __restrict down, int width,
                     float flicker, float* __restrict r, float* __restrict g, float* __restrict b,
                     float* __restrict a) {
    const float centre = 1.0f - 2.0f * flicker;
    for (int i = 0; i < width; ++i) {
        const std::uint32_t c = cur[i], u = up[i], d = down[i];
        b[i] = chan(c, 0) * centre + (chan(u, 0) + chan(d, 0)) * flicker;
        g[i] = chan(c, 8) * centre + (chan(u, 8) + chan(d, 8)) * flicker;
        r[i] = chan(c, 16) * centre + (chan(u, 16) + chan(d, 16)) * flicker;
        a[i] = chan(c, 24) * centre + (chan(u, 24) + chan(d, 24)) * flicker;
    }
}

// rgb / alpha where alpha > 0; fully transparent pixels stay as they are.
// The upper limit of saturate() is left to to8.
void unpremultiplyRow(int width, float* __restrict r, float* __restrict g, float* __restrict b,
                      const float* __restrict a) {
    for (int i = 0; i < width; ++i) {
        const float s = a[i] > 0.0f ? 255.0f / a[i] : 1.0f;
        r[i] *= s;
        g[i] *= s;
        b[i] *= s;
    }
}

std::uint32_t word(int b0, int b1, int b2, int b3) {
    return static_cast<std::uint32_t>(b0) | static_cast<std::uint32_t>(b1) << 8 |
           static_cast<std::uint32_t>(b2) << 16 | static_cast<std::uint32_t>(b3) << 24;
}

void packBgraRow(int width, const float* __restrict r, const float* __restrict g, const float* __restrict b,
                 const float* __restrict a, Word* __restrict dst) {
    for (int i = 0; i < width; ++i) dst[i] = word(to8(b[i]), to8(g[i]), to8(r[i]), to8(a[i]));
}

struct Coefficients {
    float y0, y1, y2, yw, u0, u1, u2, uw, v0, v1, v2, vw;
};

// The pair word U Y0 V Y1; chroma from the mean of the two pixels.
inline std::uint32_t pairWord(const Coefficients& k, float r0, float g0, float b0, float r1, float g1, float b1) {
    const float mr = (r0 + r1) * 0.5f, mg = (g0 + g1) * 0.5f, mb = (b0 + b1) * 0.5f;
    return word(to8(mr * k.u0 + mg * k.u1 + mb * k.u2 + k.uw), to8(r0 * k.y0 + g0 * k.y1 + b0 * k.y2 + k.yw),
                to8(mr * k.v0 + mg * k.v1 + mb * k.v2 + k.vw), to8(r1 * k.y0 + g1 * k.y1 + b1 * k.y2 + k.yw));
}

// Unfiltered: straight from the frame's words.
void packUyvyRow(int pairs, const Coefficients& k, const Word* __restrict src, Word* __restrict dst) {
    for (int x = 0; x < pairs; ++x) {
        const std::uint32_t p0 = src[2 * x], p1 = src[2 * x + 1];
        dst[x] = pairWord(k, chan(p0, 16), chan(p0, 8), chan(p0, 0), chan(p1, 16), chan(p1, 8), chan(p1, 0));
    }
}

void packUyvyRow(int pairs, const Coefficients& k, const float* __restrict r, const float* __restrict g,
                 const float* __restrict b, Word* __restrict dst) {
    for (int x = 0; x < pairs; ++x) {
        dst[x] = pairWord(k, r[2 * x], g[2 * x], b[2 * x], r[2 * x + 1], g[2 * x + 1], b[2 * x + 1]);
    }
}

// Four alphas to one word; to8(a / 255) of an unfiltered pixel is a itself.
void copyAlphaRow(int quads, const Word* __restrict src, Word* __restrict dst) {
    for (int x = 0; x < quads; ++x) {
        dst[x] = word(static_cast<int>(src[4 * x] >> 24), static_cast<int>(src[4 * x + 1] >> 24),
                      static_cast<int>(src[4 * x + 2] >> 24), static_cast<int>(src[4 * x + 3] >> 24));
    }
}

void packAlphaRow(int quads, const float* __restrict a, Word* __restrict dst) {
    for (int x = 0; x < quads; ++x) dst[x] = word(to8(a[4 * x]), to8(a[4 * x + 1]), to8(a[4 * x + 2]), to8(a[4 * x + 3]));
}

} // namespace

void setColourCoefficients(PackParams& p, bool rec709) {
    const float kr = rec709 ? 0.2126f : 0.299f;
    const float kb = rec709 ? 0.0722f : 0.114f;
    const float kg = 1.0f - kr - kb;
    const float a = 219.0f / 255.0f;
    const float c = 224.0f / 255.0f;
    const float y[4] = {kr * a, kg * a, kb * a, 16.0f / 255.0f};
    const float u[4] = {-kr / (2.0f * (1.0f - kb)) * c, -kg / (2.0f * (1.0f - kb)) * c, 112.0f / 255.0f,
                        128.0f / 255.0f};
    const float v[4] = {112.0f / 255.0f, -kg / (2.0f * (1.0f - kr)) * c, -kb / (2.0f * (1.0f - kr)) * c,
                        128.0f / 255.0f};
    std::copy(y, y + 4, p.coeffY);
    std::copy(u, u + 4, p.coeffU);
    std::copy(v, v + 4, p.coeffV);
}

std::size_t packedStride(PixelFormat format, int width) {
    return static_cast<std::size_t>(width) * (format == PixelFormat::BGRA ? 4 : 2);
}

std::size_t packedSize(PixelFormat format, int width, int height) {
    const auto pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    switch (format) {
    case PixelFormat::BGRA: return pixels * 4;
    case PixelFormat::UYVY: return pixels * 2;
    case PixelFormat::UYVA: return pixels * 3;
    }
    return 0;
}

void packPicture(const Picture& srcA, const Picture& srcB, const PackParams& p, std::uint8_t* dst, RowPool* pool) {
    const int width = srcA.width;
    const int height = srcA.height;
    if (width <= 0 || height <= 0) return;
    const bool flicker = p.flicker > 0.0f;
    // The constants' offsets are in 0..1; the rows here are in 0..255.
    const Coefficients k{p.coeffY[0], p.coeffY[1], p.coeffY[2], p.coeffY[3] * 255.0f,
                         p.coeffU[0], p.coeffU[1], p.coeffU[2], p.coeffU[3] * 255.0f,
                         p.coeffV[0], p.coeffV[1], p.coeffV[2], p.coeffV[3] * 255.0f};
    const std::size_t stride = packedStride(p.format, width);
    std::uint8_t* alphaPlane = dst + static_cast<std::size_t>(width) * height * 2;

    auto rows = [&](int first, int end) {
        if (p.format == PixelFormat::BGRA && !flicker && !p.unpremultiply) {
            // to8(byte / 255) is the byte itself.
            for (int y = first; y < end; ++y) {
                const Picture& s = p.weave && (y & 1) ? srcB : srcA;
                std::memcpy(dst + y * stride, s.data + y * s.stride, static_cast<std::size_t>(width) * 4);
            }
            return;
        }
        const bool direct = !flicker && !p.unpremultiply;
        planar.ensure(width);
        float* r = planar.r.data();
        float* g = planar.g.data();
        float* b = planar.b.data();
        float* a = planar.a.data();
        // Whole quads only for UYVA, as the word-wise packing does.
        const int pairs = p.format == PixelFormat::UYVA ? width / 4 * 2 : width / 2;
        for (int y = first; y < end; ++y) {
            const Picture& s = p.weave && (y & 1) ? srcB : srcA;
            auto row = [&](int yy) { return reinterpret_cast<const Word*>(s.data + yy * s.stride); };
            Word* out = reinterpret_cast<Word*>(dst + y * stride);
            Word* alpha = reinterpret_cast<Word*>(alphaPlane + static_cast<std::size_t>(y) * width);
            if (direct) {
                packUyvyRow(pairs, k, row(y), out);
                if (p.format == PixelFormat::UYVA) copyAlphaRow(pairs / 2, row(y), alpha);
                continue;
            }
            if (flicker) {
                widenRowFlicker(row(y), row(std::max(y - 1, 0)), row(std::min(y + 1, height - 1)), width, p.flicker,
                                r, g, b, a);
            } else {
                widenRow(row(y), width, r, g, b, a);
            }
            if (p.unpremultiply) unpremultiplyRow(width, r, g, b, a);
            if (p.format == PixelFormat::BGRA) {
                packBgraRow(width, r, g, b, a, out);
                continue;
            }
            packUyvyRow(pairs, k, r, g, b, out);
            if (p.format == PixelFormat::UYVA) packAlphaRow(pairs / 2, a, alpha);
        }
    };
    if (pool) {
        pool->parallelRows(height, rows);
    } else {
        rows(0, height);
    }
}

} // namespace qn::capture
