// Placed layers: the page and up to eight layers, each sampled through a
// perspective mapping with a footprint-sized filter, rounded corners and up
// to two masks, composed "over" from the bottom. Each row runs in stages: a
// plain loop over the span computes positions, footprints and coverage for
// every pixel (vectorisable), then the pixels that are covered are sampled.
// A pixel's values depend on its position only, never on where its span
// starts, so drawing a layer inside its box equals drawing the whole row.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "CompositionKernels.h"
#include "RowPool.h"

namespace qn::capture {

namespace {

typedef float Pixel4 __attribute__((vector_size(16)));
typedef std::uint8_t Bytes4 __attribute__((vector_size(4)));

// Positions beyond this are far outside any picture; keeping them finite
// keeps every difference and length below finite.
constexpr float kFar = 1.0e7f;
constexpr float kInv255 = 1.0f / 255.0f;

struct RowScratch {
    std::vector<float> acc; // premultiplied, 0..255, four a pixel
    std::vector<float> u, v, dux, duy, dvx, dvy, fp, cov, mask;
};

thread_local RowScratch scratch;

inline Pixel4 loadPixel(const std::uint8_t* p) {
    Bytes4 b;
    std::memcpy(&b, p, 4);
    return __builtin_convertvector(b, Pixel4);
}

inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }
inline float saturate(float v) { return clampf(v, 0.0f, 1.0f); }

// One bilinear sample with clamped addressing at texel position (tx, ty)
// (pixel centres at + 0.5), clamped to the picture before it is an index.
inline Pixel4 bilinear(const Picture& pic, float tx, float ty) {
    const float fx = clampf(tx - 0.5f, -1.0f, static_cast<float>(pic.width));
    const float fy = clampf(ty - 0.5f, -1.0f, static_cast<float>(pic.height));
    const float flx = std::floor(fx), fly = std::floor(fy);
    const int ix = static_cast<int>(flx), iy = static_cast<int>(fly);
    const float wx = fx - flx, wy = fy - fly;
    const int x0 = std::min(std::max(ix, 0), pic.width - 1), x1 = std::min(std::max(ix + 1, 0), pic.width - 1);
    const int y0 = std::min(std::max(iy, 0), pic.height - 1), y1 = std::min(std::max(iy + 1, 0), pic.height - 1);
    const std::uint8_t* r0 = pic.data + static_cast<std::size_t>(y0) * pic.stride;
    const std::uint8_t* r1 = pic.data + static_cast<std::size_t>(y1) * pic.stride;
    const Pixel4 a = loadPixel(r0 + 4 * x0), b = loadPixel(r0 + 4 * x1);
    const Pixel4 c = loadPixel(r1 + 4 * x0), d = loadPixel(r1 + 4 * x1);
    const Pixel4 top = a + (b - a) * wx;
    const Pixel4 bottom = c + (d - c) * wx;
    return top + (bottom - top) * wy;
}

// The alpha channel only (0..1).
inline float bilinearAlpha(const Picture& pic, float tx, float ty) {
    const float fx = clampf(tx - 0.5f, -1.0f, static_cast<float>(pic.width));
    const float fy = clampf(ty - 0.5f, -1.0f, static_cast<float>(pic.height));
    const float flx = std::floor(fx), fly = std::floor(fy);
    const int ix = static_cast<int>(flx), iy = static_cast<int>(fly);
    const float wx = fx - flx, wy = fy - fly;
    const int x0 = std::min(std::max(ix, 0), pic.width - 1), x1 = std::min(std::max(ix + 1, 0), pic.width - 1);
    const int y0 = std::min(std::max(iy, 0), pic.height - 1), y1 = std::min(std::max(iy + 1, 0), pic.height - 1);
    const std::uint8_t* r0 = pic.data + static_cast<std::size_t>(y0) * pic.stride + 3;
    const std::uint8_t* r1 = pic.data + static_cast<std::size_t>(y1) * pic.stride + 3;
    const float a = r0[4 * x0], b = r0[4 * x1], c = r1[4 * x0], d = r1[4 * x1];
    const float top = a + (b - a) * wx;
    const float bottom = c + (d - c) * wx;
    return (top + (bottom - top) * wy) * kInv255;
}

// The mapping of one row of pixel centres through three rows: for pixel x,
// with px = x + 0.5 and the row's py, q = m[0] px + m[1] py + m[2] per row.
struct RowMap {
    float ax, bx, az, bz, ay, by; // q.x = ax px + bx, q.y = ay px + by, q.z = az px + bz
};

inline RowMap rowMap(const float m[9], float py) {
    return RowMap{m[0], m[1] * py + m[2], m[6], m[7] * py + m[8], m[3], m[4] * py + m[5]};
}

// Mapped position of px; valid as 1 or 0. Invalid points get q.xy, as the
// shader's, but only their validity is used.
inline void mapPoint(const RowMap& r, float px, float& u, float& v, float& valid) {
    const float qz = r.az * px + r.bz;
    const bool ok = qz > 1e-6f;
    const float z = ok ? qz : 1.0f;
    u = clampf((r.ax * px + r.bx) / z, -kFar, kFar);
    v = clampf((r.ay * px + r.by) / z, -kFar, kFar);
    valid = ok ? 1.0f : 0.0f;
}

// Coverage of a shape mask over the span, into out (multiplied in).
void shapeCoverage(const PlacedMaskParams& m, float py, int xa, int n, float* __restrict out) {
    const RowMap r0 = rowMap(m.rows, py), r1 = rowMap(m.rows, py + 1.0f);
    const float insideLevel = m.rect[0], outsideLevel = m.rect[1];
    for (int k = 0; k < n; ++k) {
        const float px = static_cast<float>(xa + k) + 0.5f;
        float u0, v0, ok0, u1, v1, ok1, u2, v2, ok2;
        mapPoint(r0, px, u0, v0, ok0);
        mapPoint(r0, px + 1.0f, u1, v1, ok1);
        mapPoint(r1, px, u2, v2, ok2);
        const float fxx = u1 - u0, fxy = v1 - v0, fyx = u2 - u0, fyy = v2 - v0;
        const float perX = std::max(std::sqrt(fxx * fxx + fyx * fyx), 1e-9f);
        const float perY = std::max(std::sqrt(fxy * fxy + fyy * fyy), 1e-9f);
        const float ex = std::min(u0, 1.0f - u0) / perX;
        const float ey = std::min(v0, 1.0f - v0) / perY;
        const float inside = saturate(0.5f + ex) * saturate(0.5f + ey) * (ok0 * ok1 * ok2);
        out[k] *= outsideLevel + (insideLevel - outsideLevel) * inside;
    }
}

// Coverage of a picture mask (flag 1, or 2 inverted); 0 outside its box.
void pictureMaskCoverage(const PlacedMaskParams& m, float py, int xa, int n, float* __restrict out) {
    const RowMap r = rowMap(m.rows, py);
    const float texelX = 0.5f / static_cast<float>(m.picture.width);
    const float texelY = 0.5f / static_cast<float>(m.picture.height);
    const float lx = m.rect[0], ly = m.rect[1], hx = m.rect[2], hy = m.rect[3];
    const float w = static_cast<float>(m.picture.width), h = static_cast<float>(m.picture.height);
    for (int k = 0; k < n; ++k) {
        if (out[k] == 0.0f) continue;
        float u, v, ok;
        mapPoint(r, static_cast<float>(xa + k) + 0.5f, u, v, ok);
        if (ok == 0.0f || u < 0.0f || u > 1.0f || v < 0.0f || v > 1.0f) {
            out[k] = 0.0f;
            continue;
        }
        const float tu = std::min(std::max(lx + (hx - lx) * u, lx + texelX), hx - texelX);
        const float tv = std::min(std::max(ly + (hy - ly) * v, ly + texelY), hy - texelY);
        const float a = bilinearAlpha(m.picture, tu * w, tv * h);
        out[k] *= m.flag == 1 ? a : 1.0f - a;
    }
}

// Layer i over the span xa .. xa + n of row y, into acc (which starts at xa).
void drawLayerSpan(const PlacedLayerParams& L, int y, int xa, int n, float* __restrict acc) {
    RowScratch& s = scratch;
    for (auto* v : {&s.u, &s.v, &s.dux, &s.duy, &s.dvx, &s.dvy, &s.fp, &s.cov}) {
        if (v->size() < static_cast<std::size_t>(n)) v->resize(n);
    }
    float* __restrict U = s.u.data();
    float* __restrict V = s.v.data();
    float* __restrict DUX = s.dux.data();
    float* __restrict DUY = s.duy.data();
    float* __restrict DVX = s.dvx.data();
    float* __restrict DVY = s.dvy.data();
    float* __restrict FP = s.fp.data();
    float* __restrict COV = s.cov.data();

    const float py = static_cast<float>(y) + 0.5f;
    const RowMap r0 = rowMap(L.rows, py), r1 = rowMap(L.rows, py + 1.0f);
    const float hx = static_cast<float>(L.picture.width) * 0.5f;
    const float hy = static_cast<float>(L.picture.height) * 0.5f;
    const float radius = std::min(L.radius, std::min(hx, hy));
    const float weight = L.opacity;
    for (int k = 0; k < n; ++k) {
        const float px = static_cast<float>(xa + k) + 0.5f;
        float u0, v0, ok0, u1, v1, ok1, u2, v2, ok2;
        mapPoint(r0, px, u0, v0, ok0);
        mapPoint(r0, px + 1.0f, u1, v1, ok1);
        mapPoint(r1, px, u2, v2, ok2);
        const float dux = u1 - u0, duy = v1 - v0, dvx = u2 - u0, dvy = v2 - v0;
        const float fp = std::max(std::max(std::sqrt(dux * dux + duy * duy), std::sqrt(dvx * dvx + dvy * dvy)), 1e-4f);
        const float qx = std::fabs(u0 - hx) - (hx - radius);
        const float qy = std::fabs(v0 - hy) - (hy - radius);
        const float mx = std::max(qx, 0.0f), my = std::max(qy, 0.0f);
        const float d = std::sqrt(mx * mx + my * my) + std::min(std::max(qx, qy), 0.0f) - radius;
        const float cov = saturate(0.5f - d / fp) * (ok0 * ok1 * ok2);
        U[k] = u0;
        V[k] = v0;
        DUX[k] = dux;
        DUY[k] = duy;
        DVX[k] = dvx;
        DVY[k] = dvy;
        FP[k] = fp;
        COV[k] = cov * weight;
    }
    for (const PlacedMaskParams& m : L.masks) {
        if (m.flag == 3) shapeCoverage(m, py, xa, n, COV);
        else if (m.flag == 1 || m.flag == 2) pictureMaskCoverage(m, py, xa, n, COV);
    }
    for (int k = 0; k < n; ++k) {
        const float w = COV[k];
        if (!(w > 0.0f)) continue;
        // The footprint is limited before it becomes a count.
        const int taps = static_cast<int>(std::ceil(std::min(FP[k], 4.0f)));
        Pixel4 sum;
        if (taps <= 1) {
            sum = bilinear(L.picture, U[k], V[k]);
        } else {
            sum = Pixel4{0, 0, 0, 0};
            const float inv = 1.0f / static_cast<float>(taps);
            for (int j = 0; j < taps; ++j) {
                const float oj = (static_cast<float>(j) + 0.5f) * inv - 0.5f;
                for (int i = 0; i < taps; ++i) {
                    const float oi = (static_cast<float>(i) + 0.5f) * inv - 0.5f;
                    sum += bilinear(L.picture, U[k] + DUX[k] * oi + DVX[k] * oj, V[k] + DUY[k] * oi + DVY[k] * oj);
                }
            }
            sum *= inv * inv;
        }
        const Pixel4 sv = sum * w;
        float* c = acc + 4 * k;
        const float keep = 1.0f - sv[3] * kInv255;
        c[0] = sv[0] + c[0] * keep;
        c[1] = sv[1] + c[1] * keep;
        c[2] = sv[2] + c[2] * keep;
        c[3] = sv[3] + c[3] * keep;
    }
}

void drawPageSpan(const Picture& page, float opacity, int y, int xa, int n, float* __restrict acc) {
    const std::uint8_t* __restrict row = page.data + static_cast<std::size_t>(y) * page.stride + 4 * xa;
    for (int k = 0; k < 4 * n; k += 4) {
        const float s0 = row[k] * opacity, s1 = row[k + 1] * opacity, s2 = row[k + 2] * opacity,
                    s3 = row[k + 3] * opacity;
        const float keep = 1.0f - s3 * kInv255;
        acc[k] = s0 + acc[k] * keep;
        acc[k + 1] = s1 + acc[k + 1] * keep;
        acc[k + 2] = s2 + acc[k + 2] * keep;
        acc[k + 3] = s3 + acc[k + 3] * keep;
    }
}

inline std::uint8_t to8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
}

} // namespace

void composePlaced(const PlacedParams& params, const Picture& page, std::uint8_t* dst, std::size_t dstStride,
                   RowPool* pool) {
    const int width = params.width;
    auto rows = [&](int first, int end) {
        std::vector<float>& accBuf = scratch.acc;
        if (accBuf.size() < static_cast<std::size_t>(width) * 4) accBuf.resize(static_cast<std::size_t>(width) * 4);
        float* __restrict acc = accBuf.data();
        for (int y = first; y < end; ++y) {
            std::fill(acc, acc + 4 * width, 0.0f);
            for (int i = 0; i < params.count; ++i) {
                const PlacedLayerParams& L = params.layers[i];
                if (!(L.opacity > 0.0f)) continue;
                if (y < L.box.y0 || y >= L.box.y1) continue;
                const int xa = std::max(L.box.x0, 0), xb = std::min(L.box.x1, width);
                if (xb <= xa) continue;
                if (L.page) {
                    drawPageSpan(page, L.opacity, y, xa, xb - xa, acc + 4 * xa);
                } else {
                    drawLayerSpan(L, y, xa, xb - xa, acc + 4 * xa);
                }
            }
            std::uint8_t* __restrict out = dst + static_cast<std::size_t>(y) * dstStride;
            for (int k = 0; k < 4 * width; ++k) out[k] = to8(acc[k]);
        }
    };
    if (pool) {
        pool->parallelRows(params.height, rows);
    } else {
        rows(0, params.height);
    }
}

} // namespace qn::capture
