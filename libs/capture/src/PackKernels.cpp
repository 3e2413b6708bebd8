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

inline std::uint8_t to8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
}

void widenRow(const std::uint8_t* __restrict src, int width, float* __restrict r, float* __restrict g,
              float* __restrict b, float* __restrict a) {
    for (int i = 0; i < width; ++i) {
        b[i] = src[4 * i];
        g[i] = src[4 * i + 1];
        r[i] = src[4 * i + 2];
        a[i] = src[4 * i + 3];
    }
}

// c (1 - 2f) + (up + down) f, on premultiplied values.
void widenRowFlicker(const std::uint8_t* __restrict cur, const std::uint8_t* __restrict up,
                     const std::uint8_t* __restrict down, int width, float flicker, float* __restrict r,
                     float* __restrict g, float* __restrict b, float* __restrict a) {
    const float centre = 1.0f - 2.0f * flicker;
    for (int i = 0; i < width; ++i) {
        b[i] = cur[4 * i] * centre + static_cast<float>(up[4 * i] + down[4 * i]) * flicker;
        g[i] = cur[4 * i + 1] * centre + static_cast<float>(up[4 * i + 1] + down[4 * i + 1]) * flicker;
        r[i] = cur[4 * i + 2] * centre + static_cast<float>(up[4 * i + 2] + down[4 * i + 2]) * flicker;
        a[i] = cur[4 * i + 3] * centre + static_cast<float>(up[4 * i + 3] + down[4 * i + 3]) * flicker;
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

void packBgraRow(int width, const float* __restrict r, const float* __restrict g, const float* __restrict b,
                 const float* __restrict a, std::uint8_t* __restrict dst) {
    for (int i = 0; i < width; ++i) {
        dst[4 * i] = to8(b[i]);
        dst[4 * i + 1] = to8(g[i]);
        dst[4 * i + 2] = to8(r[i]);
        dst[4 * i + 3] = to8(a[i]);
    }
}

struct Coefficients {
    float y0, y1, y2, yw, u0, u1, u2, uw, v0, v1, v2, vw;
};

// U Y0 V Y1 per pair; chroma from the mean of the two pixels.
void packUyvyRow(int pairs, const Coefficients& k, const float* __restrict r, const float* __restrict g,
                 const float* __restrict b, std::uint8_t* __restrict dst) {
    for (int x = 0; x < pairs; ++x) {
        const float r0 = r[2 * x], r1 = r[2 * x + 1];
        const float g0 = g[2 * x], g1 = g[2 * x + 1];
        const float b0 = b[2 * x], b1 = b[2 * x + 1];
        const float mr = (r0 + r1) * 0.5f, mg = (g0 + g1) * 0.5f, mb = (b0 + b1) * 0.5f;
        dst[4 * x] = to8(mr * k.u0 + mg * k.u1 + mb * k.u2 + k.uw);
        dst[4 * x + 1] = to8(r0 * k.y0 + g0 * k.y1 + b0 * k.y2 + k.yw);
        dst[4 * x + 2] = to8(mr * k.v0 + mg * k.v1 + mb * k.v2 + k.vw);
        dst[4 * x + 3] = to8(r1 * k.y0 + g1 * k.y1 + b1 * k.y2 + k.yw);
    }
}

void packAlphaRow(int width, const float* __restrict a, std::uint8_t* __restrict dst) {
    for (int i = 0; i < width; ++i) dst[i] = to8(a[i]);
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
        planar.ensure(width);
        float* r = planar.r.data();
        float* g = planar.g.data();
        float* b = planar.b.data();
        float* a = planar.a.data();
        for (int y = first; y < end; ++y) {
            const Picture& s = p.weave && (y & 1) ? srcB : srcA;
            const std::uint8_t* cur = s.data + y * s.stride;
            if (flicker) {
                const std::uint8_t* up = s.data + std::max(y - 1, 0) * s.stride;
                const std::uint8_t* down = s.data + std::min(y + 1, height - 1) * s.stride;
                widenRowFlicker(cur, up, down, width, p.flicker, r, g, b, a);
            } else {
                widenRow(cur, width, r, g, b, a);
            }
            if (p.unpremultiply) unpremultiplyRow(width, r, g, b, a);
            std::uint8_t* out = dst + y * stride;
            switch (p.format) {
            case PixelFormat::BGRA: packBgraRow(width, r, g, b, a, out); break;
            case PixelFormat::UYVY: packUyvyRow(width / 2, k, r, g, b, out); break;
            case PixelFormat::UYVA:
                // Whole quads only, as the word-wise packing does.
                packUyvyRow(width / 4 * 2, k, r, g, b, out);
                packAlphaRow(width / 4 * 4, a, alphaPlane + static_cast<std::size_t>(y) * width);
                break;
            }
        }
    };
    if (pool) {
        pool->parallelRows(height, rows);
    } else {
        rows(0, height);
    }
}

} // namespace qn::capture
