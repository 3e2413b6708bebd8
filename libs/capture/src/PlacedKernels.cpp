// Placed layers: the page and up to eight layers, each sampled through a
// perspective mapping with a footprint-sized filter, rounded corners and up
// to two masks, composed "over" from the bottom. Each row runs in stages: a
// loop over the span, four pixels at a time, computes positions, footprints
// and coverage, then the pixels that are covered are sampled. A pixel's
// values depend on its position only, never on where its span starts, so
// drawing a layer inside its box equals drawing the whole row.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "CompositionKernels.h"
#include "PixelLanes.h"
#include "RowPool.h"

namespace qn::capture {

namespace {


// Positions beyond this are far outside any picture; keeping them finite
// keeps every difference and length below finite.
constexpr float kFar = 1.0e7f;
constexpr float kInv255 = 1.0f / 255.0f;

struct RowScratch {
    std::vector<float> acc; // premultiplied, 0..255, four a pixel
    std::vector<float> u, v, dux, duy, dvx, dvy, fp, cov, mask;
};

thread_local RowScratch scratch;


// c = s + c x (1 - s.a), on the accumulator's four floats.
inline void over(float* c, Pixel4 s) {
    Pixel4 v;
    std::memcpy(&v, c, sizeof v);
    v = s + v * (1.0f - s[3] * kInv255);
    std::memcpy(c, &v, sizeof v);
}

inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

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
    if (wx == 0.0f && wy == 0.0f) return loadPixel(r0 + 4 * x0); // on a texel centre
    const Pixel4 a = loadPixel(r0 + 4 * x0), b = loadPixel(r0 + 4 * x1);
    const Pixel4 c = loadPixel(r1 + 4 * x0), d = loadPixel(r1 + 4 * x1);
    const Pixel4 top = a + (b - a) * wx;
    const Pixel4 bottom = c + (d - c) * wx;
    return top + (bottom - top) * wy;
}

// The mapping of one row of pixel centres through three rows: for pixel x,
// with px = x + 0.5 and the row's py, q = m[0] px + m[1] py + m[2] per row.
struct RowMap {
    float ax, bx, az, bz, ay, by; // q.x = ax px + bx, q.y = ay px + by, q.z = az px + bz
};

inline RowMap rowMap(const float m[9], float py) {
    return RowMap{m[0], m[1] * py + m[2], m[6], m[7] * py + m[8], m[3], m[4] * py + m[5]};
}

// Four lanes of pixels. Each lane does exactly what one pixel would alone.
typedef float V4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));

inline V4 splat(float v) { return V4{v, v, v, v}; }
inline V4 positions(int x) {
    return V4{static_cast<float>(x), static_cast<float>(x + 1), static_cast<float>(x + 2), static_cast<float>(x + 3)} +
           0.5f;
}
inline void store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
#ifdef __SSE2__
inline V4 vmin(V4 a, V4 b) { return reinterpret_cast<V4>(_mm_min_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b))); }
inline V4 vmax(V4 a, V4 b) { return reinterpret_cast<V4>(_mm_max_ps(reinterpret_cast<__m128>(a), reinterpret_cast<__m128>(b))); }
inline V4 vsqrt(V4 a) { return reinterpret_cast<V4>(_mm_sqrt_ps(reinterpret_cast<__m128>(a))); }
#else
inline V4 vmin(V4 a, V4 b) { return a < b ? a : b; }
inline V4 vmax(V4 a, V4 b) { return a > b ? a : b; }
inline V4 vsqrt(V4 a) { return V4{std::sqrt(a[0]), std::sqrt(a[1]), std::sqrt(a[2]), std::sqrt(a[3])}; }
#endif
inline V4 vabs(V4 a) { return vmax(a, -a); }

// A map without perspective (third row 0, 0, w with w > 1e-6): positions
// without a division, and one step per pixel that is the same everywhere.
struct Affine {
    bool on = false;
    float inv = 1.0f;
    float dux = 0, duy = 0, dvx = 0, dvy = 0; // the mapping of (1, 0) and (0, 1)
};

inline Affine affineOf(const float m[9]) {
    Affine a;
    a.on = m[6] == 0.0f && m[7] == 0.0f && m[8] > 1e-6f;
    if (!a.on) return a;
    a.inv = 1.0f / m[8];
    a.dux = clampf(m[0] * a.inv, -kFar, kFar);
    a.duy = clampf(m[3] * a.inv, -kFar, kFar);
    a.dvx = clampf(m[1] * a.inv, -kFar, kFar);
    a.dvy = clampf(m[4] * a.inv, -kFar, kFar);
    return a;
}

void shapeCoverageAffine(const PlacedMaskParams& m, const Affine& a, float py, int xa, int n, float* __restrict out) {
    const RowMap r = rowMap(m.rows, py);
    const float insideLevel = m.rect[0], outsideLevel = m.rect[1];
    const float invX = 1.0f / std::max(std::sqrt(a.dux * a.dux + a.dvx * a.dvx), 1e-9f);
    const float invY = 1.0f / std::max(std::sqrt(a.duy * a.duy + a.dvy * a.dvy), 1e-9f);
    const V4 ax = splat(r.ax), bx = splat(r.bx), ay = splat(r.ay), by = splat(r.by), inv = splat(a.inv);
    const V4 far = splat(kFar), nearSide = splat(-kFar), half = splat(0.5f), zero = splat(0.0f), one = splat(1.0f);
    const V4 vix = splat(invX), viy = splat(invY), lo = splat(outsideLevel), span = splat(insideLevel - outsideLevel);
    const int padded = (n + 3) & ~3; // out has room for whole blocks
    for (int k = 0; k < padded; k += 4) {
        const V4 px = positions(xa + k);
        const V4 u = vmin(vmax((ax * px + bx) * inv, nearSide), far);
        const V4 v = vmin(vmax((ay * px + by) * inv, nearSide), far);
        const V4 ix = vmin(vmax(half + vmin(u, one - u) * vix, zero), one);
        const V4 iy = vmin(vmax(half + vmin(v, one - v) * viy, zero), one);
        V4 o;
        std::memcpy(&o, out + k, sizeof o);
        store(out + k, o * (lo + span * (ix * iy)));
    }
}

// The mapping of four pixel centres; valid 1 or 0 per lane.
inline void mapPoint4(const RowMap& r, V4 px, V4& u, V4& v, V4& valid) {
    const V4 qz = splat(r.az) * px + splat(r.bz);
    const auto ok = qz > splat(1e-6f);
    const V4 one = splat(1.0f);
    const V4 z = ok ? qz : one;
    u = vmin(vmax((splat(r.ax) * px + splat(r.bx)) / z, splat(-kFar)), splat(kFar));
    v = vmin(vmax((splat(r.ay) * px + splat(r.by)) / z, splat(-kFar)), splat(kFar));
    valid = ok ? one : splat(0.0f);
}

// Coverage of a shape mask over the span, into out (multiplied in).
void shapeCoverage(const PlacedMaskParams& m, float py, int xa, int n, float* __restrict out) {
    const RowMap r0 = rowMap(m.rows, py), r1 = rowMap(m.rows, py + 1.0f);
    const V4 lo = splat(m.rect[1]), span = splat(m.rect[0] - m.rect[1]);
    const V4 zero = splat(0.0f), one = splat(1.0f), half = splat(0.5f), tiny = splat(1e-9f);
    const int padded = (n + 3) & ~3; // out has room for whole blocks
    for (int k = 0; k < padded; k += 4) {
        const V4 px = positions(xa + k);
        V4 u0, v0, ok0, u1, v1, ok1, u2, v2, ok2;
        mapPoint4(r0, px, u0, v0, ok0);
        mapPoint4(r0, px + 1.0f, u1, v1, ok1);
        mapPoint4(r1, px, u2, v2, ok2);
        const V4 fxx = u1 - u0, fxy = v1 - v0, fyx = u2 - u0, fyy = v2 - v0;
        const V4 perX = vmax(vsqrt(fxx * fxx + fyx * fyx), tiny);
        const V4 perY = vmax(vsqrt(fxy * fxy + fyy * fyy), tiny);
        const V4 ex = vmin(u0, one - u0) / perX;
        const V4 ey = vmin(v0, one - v0) / perY;
        const V4 inside = vmin(vmax(half + ex, zero), one) * vmin(vmax(half + ey, zero), one) * (ok0 * ok1 * ok2);
        V4 o;
        std::memcpy(&o, out + k, sizeof o);
        store(out + k, o * (lo + span * inside));
    }
}

inline V4 vfloor(V4 x) {
    const V4 t = __builtin_convertvector(__builtin_convertvector(x, I4), V4); // towards zero
    return t - ((t > x) ? splat(1.0f) : splat(0.0f));
}

// Coverage of a picture mask (flag 1, or 2 inverted); 0 outside its box.
// Positions and weights four at a time; the alpha texels one by one.
void pictureMaskCoverage(const PlacedMaskParams& m, float py, int xa, int n, float* __restrict out) {
    const RowMap r = rowMap(m.rows, py);
    const Affine af = affineOf(m.rows);
    const float w = static_cast<float>(m.picture.width), h = static_cast<float>(m.picture.height);
    const V4 zero = splat(0.0f), one = splat(1.0f), half = splat(0.5f);
    const V4 lx = splat(m.rect[0]), ly = splat(m.rect[1]), sx = splat(m.rect[2] - m.rect[0]),
             sy = splat(m.rect[3] - m.rect[1]);
    const V4 loX = splat(m.rect[0] + 0.5f / w), hiX = splat(m.rect[2] - 0.5f / w);
    const V4 loY = splat(m.rect[1] + 0.5f / h), hiY = splat(m.rect[3] - 0.5f / h);
    const V4 vw = splat(w), vh = splat(h);
    const int last = m.picture.width - 1, bottom = m.picture.height - 1;
    const int padded = (n + 3) & ~3; // out has room for whole blocks
    for (int k = 0; k < padded; k += 4) {
        const V4 px = positions(xa + k);
        V4 u, v, ok = one;
        if (af.on) {
            const V4 inv = splat(af.inv);
            u = vmin(vmax((splat(r.ax) * px + splat(r.bx)) * inv, splat(-kFar)), splat(kFar));
            v = vmin(vmax((splat(r.ay) * px + splat(r.by)) * inv, splat(-kFar)), splat(kFar));
        } else {
            mapPoint4(r, px, u, v, ok);
        }
        const auto inside = (ok > zero) & (u >= zero) & (u <= one) & (v >= zero) & (v <= one);
        const V4 tu = vmin(vmax(lx + sx * u, loX), hiX);
        const V4 tv = vmin(vmax(ly + sy * v, loY), hiY);
        // Texel positions, limited to the picture before they become indices.
        const V4 fx = vmin(vmax(tu * vw - half, splat(-1.0f)), vw);
        const V4 fy = vmin(vmax(tv * vh - half, splat(-1.0f)), vh);
        const V4 flx = vfloor(fx), fly = vfloor(fy);
        const V4 wx = fx - flx, wy = fy - fly;
        const I4 ix = __builtin_convertvector(flx, I4), iy = __builtin_convertvector(fly, I4);
        V4 a, b, c, d;
        for (int l = 0; l < 4; ++l) {
            const int x0 = std::min(std::max(ix[l], 0), last), x1 = std::min(std::max(ix[l] + 1, 0), last);
            const int y0 = std::min(std::max(iy[l], 0), bottom), y1 = std::min(std::max(iy[l] + 1, 0), bottom);
            const std::uint8_t* r0 = m.picture.data + static_cast<std::size_t>(y0) * m.picture.stride + 3;
            const std::uint8_t* r1 = m.picture.data + static_cast<std::size_t>(y1) * m.picture.stride + 3;
            a[l] = r0[4 * x0];
            b[l] = r0[4 * x1];
            c[l] = r1[4 * x0];
            d[l] = r1[4 * x1];
        }
        const V4 top = a + (b - a) * wx, low = c + (d - c) * wx;
        V4 alpha = (top + (low - top) * wy) * kInv255;
        if (m.flag == 2) alpha = one - alpha;
        V4 o;
        std::memcpy(&o, out + k, sizeof o);
        store(out + k, inside ? o * alpha : zero);
    }
}

// Layer i over the span xa .. xa + n of row y, into acc (which starts at xa).
void drawLayerSpan(const PlacedLayerParams& L, int y, int xa, int n, float* __restrict acc) {
    RowScratch& s = scratch;
    // Whole blocks of four, so each pixel goes through the same vector code
    // wherever its span starts.
    const int padded = (n + 3) & ~3;
    for (auto* v : {&s.u, &s.v, &s.dux, &s.duy, &s.dvx, &s.dvy, &s.fp, &s.cov}) {
        if (v->size() < static_cast<std::size_t>(padded)) v->resize(padded);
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
    const Affine af = affineOf(L.rows);
    if (af.on) {
        const float fp = std::max(std::max(std::sqrt(af.dux * af.dux + af.duy * af.duy),
                                           std::sqrt(af.dvx * af.dvx + af.dvy * af.dvy)),
                                  1e-4f);
        const float invFp = 1.0f / fp;
        const V4 ax = splat(r0.ax), bx = splat(r0.bx), ay = splat(r0.ay), by = splat(r0.by), inv = splat(af.inv);
        const V4 far = splat(kFar), nearSide = splat(-kFar), half = splat(0.5f), zero = splat(0.0f), one = splat(1.0f);
        const V4 vhx = splat(hx), vhy = splat(hy), inX = splat(hx - radius), inY = splat(hy - radius);
        const V4 vr = splat(radius), vinvFp = splat(invFp), vw = splat(weight);
        for (int k = 0; k < padded; k += 4) {
            const V4 px = positions(xa + k);
            const V4 u0 = vmin(vmax((ax * px + bx) * inv, nearSide), far);
            const V4 v0 = vmin(vmax((ay * px + by) * inv, nearSide), far);
            const V4 qx = vabs(u0 - vhx) - inX;
            const V4 qy = vabs(v0 - vhy) - inY;
            const V4 mx = vmax(qx, zero), my = vmax(qy, zero);
            const V4 d = vsqrt(mx * mx + my * my) + vmin(vmax(qx, qy), zero) - vr;
            store(U + k, u0);
            store(V + k, v0);
            store(DUX + k, splat(af.dux));
            store(DUY + k, splat(af.duy));
            store(DVX + k, splat(af.dvx));
            store(DVY + k, splat(af.dvy));
            store(FP + k, splat(fp));
            store(COV + k, vmin(vmax(half - d * vinvFp, zero), one) * vw);
        }
    }
    if (!af.on) {
        const V4 zero = splat(0.0f), one = splat(1.0f), half = splat(0.5f), minFp = splat(1e-4f);
        const V4 vhx = splat(hx), vhy = splat(hy), inX = splat(hx - radius), inY = splat(hy - radius);
        const V4 vr = splat(radius), vw = splat(weight);
        for (int k = 0; k < padded; k += 4) {
            const V4 px = positions(xa + k);
            V4 u0, v0, ok0, u1, v1, ok1, u2, v2, ok2;
            mapPoint4(r0, px, u0, v0, ok0);
            mapPoint4(r0, px + 1.0f, u1, v1, ok1);
            mapPoint4(r1, px, u2, v2, ok2);
            const V4 dux = u1 - u0, duy = v1 - v0, dvx = u2 - u0, dvy = v2 - v0;
            const V4 fp = vmax(vmax(vsqrt(dux * dux + duy * duy), vsqrt(dvx * dvx + dvy * dvy)), minFp);
            const V4 qx = vabs(u0 - vhx) - inX;
            const V4 qy = vabs(v0 - vhy) - inY;
            const V4 mx = vmax(qx, zero), my = vmax(qy, zero);
            const V4 d = vsqrt(mx * mx + my * my) + vmin(vmax(qx, qy), zero) - vr;
            const V4 cov = vmin(vmax(half - d / fp, zero), one) * (ok0 * ok1 * ok2);
            store(U + k, u0);
            store(V + k, v0);
            store(DUX + k, dux);
            store(DUY + k, duy);
            store(DVX + k, dvx);
            store(DVY + k, dvy);
            store(FP + k, fp);
            store(COV + k, cov * vw);
        }
    }
    for (const PlacedMaskParams& m : L.masks) {
        if (m.flag == 3) {
            const Affine ma = affineOf(m.rows);
            if (ma.on) {
                shapeCoverageAffine(m, ma, py, xa, n, COV);
            } else {
                shapeCoverage(m, py, xa, n, COV);
            }
        }
        else if (m.flag == 1 || m.flag == 2) pictureMaskCoverage(m, py, xa, n, COV);
    }
    if (af.on && af.dux == 1.0f && af.duy == 0.0f && af.dvx == 0.0f && af.dvy == 1.0f && af.inv == 1.0f) {
        // Scale 1 at a whole-pixel offset: every sample lies on a texel
        // centre, so it is that texel, as the general path finds too.
        // u - 0.5 = x + ox and v - 0.5 = oy, whole numbers here.
        const float ox = r0.bx, oy = r0.by - 0.5f;
        if (ox == std::floor(ox) && oy == std::floor(oy) && std::fabs(ox) < 4.0e6f && std::fabs(oy) < 4.0e6f) {
            const int iy = std::min(std::max(static_cast<int>(oy), 0), L.picture.height - 1);
            const int dx = static_cast<int>(ox);
            const std::uint8_t* row = L.picture.data + static_cast<std::size_t>(iy) * L.picture.stride;
            const int last = L.picture.width - 1;
            for (int k = 0; k < n; ++k) {
                const int ix = std::min(std::max(xa + k + dx, 0), last);
                over(acc + 4 * k, loadPixel(row + 4 * ix) * COV[k]);
            }
            return;
        }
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
        over(acc + 4 * k, sum * w);
    }
}

void drawPageSpan(const Picture& page, float opacity, int y, int xa, int n, float* __restrict acc) {
    const std::uint8_t* __restrict row = page.data + static_cast<std::size_t>(y) * page.stride + 4 * xa;
    for (int k = 0; k < n; ++k) over(acc + 4 * k, loadPixel(row + 4 * k) * opacity);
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
            rowTo8(acc, out, 4 * width);
        }
    };
    runRows(pool, params.height, rows);
}

} // namespace qn::capture
