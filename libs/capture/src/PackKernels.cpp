// Output packing: BGRA, UYVY and UYVY with an alpha plane, with the flicker
// filter, field weaving and straight alpha. One loop per row and variant,
// over 32-bit words in and out, in float on values 0..255.

#include <algorithm>
#include <cstring>

#include "Kernels.h"
#include "RowPool.h"

namespace qn::capture {

using scanout::PixelFormat;

namespace {

// Pixels and packed words are read and written as 32-bit words, which keeps
// every loop contiguous (channel extraction is shifts and masks).
using Word = std::uint32_t __attribute__((may_alias, aligned(1)));

inline int to8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<int>(v + 0.5f);
}

inline float chan(std::uint32_t px, int shift) { return static_cast<float>((px >> shift) & 255u); }

inline std::uint32_t word(int b0, int b1, int b2, int b3) {
    return static_cast<std::uint32_t>(b0) | static_cast<std::uint32_t>(b1) << 8 |
           static_cast<std::uint32_t>(b2) << 16 | static_cast<std::uint32_t>(b3) << 24;
}

struct Rgba {
    float r, g, b, a; // 0..255
};

// The rows a packed row reads: the row itself and, for the flicker filter,
// its neighbours in the same picture.
struct SourceRows {
    const Word* cur;
    const Word* up;
    const Word* down;
    float centre; // 1 - 2 flicker
    float flicker;
};

// The pixel as the kernels see it: the flicker filter on premultiplied
// values, then rgb / alpha where alpha > 0 for straight output (transparent
// pixels stay as they are).
template <bool Flicker, bool Straight>
inline Rgba fetch(const SourceRows& s, int i) {
    const std::uint32_t c = s.cur[i];
    Rgba p;
    if constexpr (Flicker) {
        const std::uint32_t u = s.up[i], d = s.down[i];
        p.b = chan(c, 0) * s.centre + (chan(u, 0) + chan(d, 0)) * s.flicker;
        p.g = chan(c, 8) * s.centre + (chan(u, 8) + chan(d, 8)) * s.flicker;
        p.r = chan(c, 16) * s.centre + (chan(u, 16) + chan(d, 16)) * s.flicker;
        p.a = chan(c, 24) * s.centre + (chan(u, 24) + chan(d, 24)) * s.flicker;
    } else {
        p = {chan(c, 16), chan(c, 8), chan(c, 0), chan(c, 24)};
    }
    if constexpr (Straight) {
        // saturate(rgb / alpha) before luma and chroma see it: a colour above
        // its alpha must not push Y past white.
        const float k = p.a > 0.0f ? 255.0f / p.a : 1.0f;
        p.r = std::min(p.r * k, 255.0f);
        p.g = std::min(p.g * k, 255.0f);
        p.b = std::min(p.b * k, 255.0f);
    }
    return p;
}

struct Coefficients {
    float y0, y1, y2, yw, u0, u1, u2, uw, v0, v1, v2, vw;
};

inline int luma(const Coefficients& k, const Rgba& p) { return to8(p.r * k.y0 + p.g * k.y1 + p.b * k.y2 + k.yw); }

// The pair word U Y0 V Y1; chroma from the mean of the two pixels.
inline std::uint32_t pairWord(const Coefficients& k, const Rgba& p0, const Rgba& p1) {
    const float mr = (p0.r + p1.r) * 0.5f, mg = (p0.g + p1.g) * 0.5f, mb = (p0.b + p1.b) * 0.5f;
    return word(to8(mr * k.u0 + mg * k.u1 + mb * k.u2 + k.uw), luma(k, p0),
                to8(mr * k.v0 + mg * k.v1 + mb * k.v2 + k.vw), luma(k, p1));
}

template <bool Flicker, bool Straight>
void packBgraRow(int width, const SourceRows& s, Word* __restrict dst) {
    for (int i = 0; i < width; ++i) {
        const Rgba p = fetch<Flicker, Straight>(s, i);
        dst[i] = word(to8(p.b), to8(p.g), to8(p.r), to8(p.a));
    }
}

template <bool Flicker, bool Straight>
void packUyvyRow(int pairs, const Coefficients& k, const SourceRows& s, Word* __restrict dst) {
    for (int x = 0; x < pairs; ++x) dst[x] = pairWord(k, fetch<Flicker, Straight>(s, 2 * x), fetch<Flicker, Straight>(s, 2 * x + 1));
}

// One word of four alphas per quad of pixels.
template <bool Flicker>
void packAlphaRow(int quads, const SourceRows& s, Word* __restrict alpha) {
    for (int x = 0; x < quads; ++x) {
        alpha[x] = word(to8(fetch<Flicker, false>(s, 4 * x).a), to8(fetch<Flicker, false>(s, 4 * x + 1).a),
                        to8(fetch<Flicker, false>(s, 4 * x + 2).a), to8(fetch<Flicker, false>(s, 4 * x + 3).a));
    }
}

struct RowJob {
    PixelFormat format;
    int width;
    const Coefficients* k;
    Word* out;
    Word* alpha;
};

template <bool Flicker, bool Straight>
void packRow(const RowJob& job, const SourceRows& s) {
    switch (job.format) {
    case PixelFormat::BGRA: packBgraRow<Flicker, Straight>(job.width, s, job.out); break;
    case PixelFormat::UYVY: packUyvyRow<Flicker, Straight>(job.width / 2, *job.k, s, job.out); break;
    case PixelFormat::UYVA:
        // Whole quads only, as the word-wise packing does.
        packUyvyRow<Flicker, Straight>(job.width / 4 * 2, *job.k, s, job.out);
        packAlphaRow<Flicker>(job.width / 4, s, job.alpha);
        break;
    }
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
        for (int y = first; y < end; ++y) {
            const Picture& src = p.weave && (y & 1) ? srcB : srcA;
            auto row = [&](int yy) { return reinterpret_cast<const Word*>(src.data + yy * src.stride); };
            std::uint8_t* out = dst + y * stride;
            if (p.format == PixelFormat::BGRA && !flicker && !p.unpremultiply) {
                // to8(byte / 255) is the byte itself.
                std::memcpy(out, src.data + y * src.stride, static_cast<std::size_t>(width) * 4);
                continue;
            }
            const RowJob job{p.format, width, &k, reinterpret_cast<Word*>(out),
                             reinterpret_cast<Word*>(alphaPlane + static_cast<std::size_t>(y) * width)};
            SourceRows s{row(y), row(y), row(y), 1.0f, 0.0f};
            if (flicker) {
                s = {row(y), row(std::max(y - 1, 0)), row(std::min(y + 1, height - 1)), 1.0f - 2.0f * p.flicker,
                     p.flicker};
                p.unpremultiply ? packRow<true, true>(job, s) : packRow<true, false>(job, s);
            } else {
                p.unpremultiply ? packRow<false, true>(job, s) : packRow<false, false>(job, s);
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
