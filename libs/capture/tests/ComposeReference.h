/*
 * Computes in doubles, pixel by pixel, what a composition should look like, so tests can compare
 * real output with it. placed() stacks layers: for each pixel it takes a page pixel or a
 * transformed sample, weights it by opacity and masks, and blends it over what lies below.
 * transition() reads its two sources at whole pixels, then adds keyed layers and a fade. Colours
 * stay premultiplied throughout, and both paths become bytes only at the end, through to8.
 */
#pragma once

// Double-precision forms of the composition and picture formulas, written
// straight from their definitions (no tap tables, no culling), for tests.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <qn/capture/FrameSurface.h>

namespace qn::capture::ref {

using Rgba = std::array<double, 4>; // premultiplied B, G, R, A in 0..1 (byte order)

// Rows are packed without padding, so px must hold width * height * 4 bytes. Both sizes must be at
// least 1, since load clamps to width - 1 and height - 1.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> px; // BGRA

    Rgba load(int x, int y) const {
        x = std::clamp(x, 0, width - 1);
        y = std::clamp(y, 0, height - 1);
        const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
        return {p[0] / 255.0, p[1] / 255.0, p[2] / 255.0, p[3] / 255.0};
    }
    // The linear clamp sampler at texel position (tx, ty), centres at + 0.5.
    Rgba sample(double tx, double ty) const {
        // Position 1.5 is the centre of pixel 1 and gives it full weight; position 2.0 gives
        // pixels 1 and 2 half each.
        const double fx = tx - 0.5, fy = ty - 0.5;
        const double ix = std::floor(fx), iy = std::floor(fy);
        const double wx = fx - ix, wy = fy - iy;
        // Clamped before the cast, because converting a double beyond int's range is undefined. -2
        // is low enough: x0 and x0 + 1 then both load the edge pixel. The upper limit leaves room
        // for the + 1.
        const int x0 = static_cast<int>(std::clamp(ix, -2.0, 1e9)), y0 = static_cast<int>(std::clamp(iy, -2.0, 1e9));
        Rgba a = load(x0, y0), b = load(x0 + 1, y0), c = load(x0, y0 + 1), d = load(x0 + 1, y0 + 1);
        Rgba r;
        for (int k = 0; k < 4; ++k) {
            const double top = a[k] + (b[k] - a[k]) * wx, bottom = c[k] + (d[k] - c[k]) * wx;
            r[k] = top + (bottom - top) * wy;
        }
        return r;
    }
};

inline double sat(double v) { return std::clamp(v, 0.0, 1.0); }

// Rounds to nearest with halves going up: 0.5 gives 127.5 + 0.5 = 128.
inline int to8(double v) { return static_cast<int>(std::floor(sat(v) * 255.0 + 0.5)); }

// When valid is false, x and y are not divided by the third coordinate and must not be used as a
// position.
struct Mapped {
    double x, y;
    bool valid;
};

// Applies a 3x3 matrix stored row by row and divides by the third coordinate. At or below 1e-6 the
// point is on or behind the horizon; a NaN there fails the comparison too and is invalid.
inline Mapped map(const float* m, double px, double py) {
    const double qx = m[0] * px + m[1] * py + m[2];
    const double qy = m[3] * px + m[4] * py + m[5];
    const double qz = m[6] * px + m[7] * py + m[8];
    if (qz > 1e-6) return {qx / qz, qy / qz, true};
    return {qx, qy, false};
}

// A layer as the reference sees it: the record plus the pictures of its
// surfaces (null: page, or a mask without picture).
struct Layer {
    // Supplies the numbers only; pixels are read from the Image pointers, not from the record's
    // surfaces. picture must be set unless page is true.
    PlacedLayer record;
    const Image* picture = nullptr; // null with page = true
    bool page = false;
    const Image* masks[2] = {nullptr, nullptr};
};

inline Rgba placedSample(const Layer& L, double px, double py) {
    const Rgba zero{0, 0, 0, 0};
    const float* m = L.record.transform;
    // The transform goes from the page to the picture. Mapping the next pixel to the right and the
    // next one down as well shows how far one page pixel reaches in the picture.
    const Mapped uv = map(m, px, py), u1 = map(m, px + 1, py), u2 = map(m, px, py + 1);
    if (!uv.valid || !u1.valid || !u2.valid) return zero;
    const double dux = u1.x - uv.x, duy = u1.y - uv.y, dvx = u2.x - uv.x, dvy = u2.y - uv.y;
    // The longer of the two steps, in picture pixels: 2 for a layer drawn at half size. The lower
    // limit keeps the division for the coverage away from zero.
    const double fp = std::max({std::hypot(dux, duy), std::hypot(dvx, dvy), 1e-4});
    const double hx = L.picture->width / 2.0, hy = L.picture->height / 2.0;
    // A negative or NaN radius fails the comparison and becomes 0. The upper limit is half the
    // shorter side, where the corners meet.
    const double r = std::clamp(static_cast<double>(L.record.radius > 0 ? L.record.radius : 0.0f), 0.0,
                                std::min(hx, hy));
    // Signed distance to the rounded rectangle, negative inside. On the edge d is 0 and coverage
    // 0.5; half a page pixel further in it reaches 1, which smooths the outline.
    const double qx = std::fabs(uv.x - hx) - (hx - r), qy = std::fabs(uv.y - hy) - (hy - r);
    const double d = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
    const double coverage = sat(0.5 - d / fp);
    if (coverage <= 0) return zero;
    const int n = static_cast<int>(std::clamp(std::ceil(fp), 1.0, 4.0));
    Rgba sum = zero;
    for (int j = 0; j < n; ++j) {
        for (int k = 0; k < n; ++k) {
            // Offsets are centred on the pixel: n = 2 gives -0.25 and 0.25, n = 1 gives 0.
            const double ok = (k + 0.5) / n - 0.5, oj = (j + 0.5) / n - 0.5;
            const Rgba s = L.picture->sample(uv.x + dux * ok + dvx * oj, uv.y + duy * ok + dvy * oj);
            for (int c = 0; c < 4; ++c) sum[c] += s[c];
        }
    }
    for (auto& v : sum) v = v / (n * n) * coverage;
    return sum;
}

inline double maskCoverage(const PlacedMask& m, const Image* picture, double px, double py) {
    if (m.shape) {
        const Mapped f = map(m.transform, px, py), fx1 = map(m.transform, px + 1, py),
                     fy1 = map(m.transform, px, py + 1);
        double inside = 0;
        // Beyond the horizon inside stays 0, so the mask gives its outside value.
        if (f.valid && fx1.valid && fy1.valid) {
            const double fxx = fx1.x - f.x, fxy = fx1.y - f.y, fyx = fy1.x - f.x, fyy = fy1.y - f.y;
            // Change of each mask coordinate per page pixel. It turns the distance to the nearest
            // edge into page pixels, so the edge is about one pixel soft at any size; with perX =
            // 0.1, f.x = 0.02 is 0.2 pixels in and gives 0.7.
            const double perX = std::max(std::hypot(fxx, fyx), 1e-9), perY = std::max(std::hypot(fxy, fyy), 1e-9);
            const double ex = std::min(f.x, 1 - f.x) / perX, ey = std::min(f.y, 1 - f.y) / perY;
            inside = sat(0.5 + ex) * sat(0.5 + ey);
        }
        const double in = sat(m.inside), out = sat(m.outside);
        return out + (in - out) * inside;
    }
    const Mapped f = map(m.transform, px, py);
    // Outside its picture a mask hides the layer even when inverted; the inversion applies only
    // within.
    if (!f.valid || f.x < 0 || f.x > 1 || f.y < 0 || f.y > 1) return 0;
    const double tx = 0.5 / picture->width, ty = 0.5 / picture->height;
    // rect is given in fractions of the picture. Staying half a pixel inside it keeps the bilinear
    // sample from reading beyond: for 0 to 0.5 of 8 pixels, u stops at 0.4375, the centre of pixel
    // 3.
    const double u = std::min(std::max(m.rect[0] + (m.rect[2] - m.rect[0]) * f.x, m.rect[0] + tx), m.rect[2] - tx);
    const double v = std::min(std::max(m.rect[1] + (m.rect[3] - m.rect[1]) * f.y, m.rect[1] + ty), m.rect[3] - ty);
    const double a = picture->sample(u * picture->width, v * picture->height)[3];
    return m.inverted ? 1 - a : a;
}

// The composed picture of layers over transparent black, as bytes.
inline std::vector<int> placed(const Image& page, const std::vector<Layer>& layers) {
    std::vector<int> out(static_cast<std::size_t>(page.width) * page.height * 4);
    for (int y = 0; y < page.height; ++y) {
        for (int x = 0; x < page.width; ++x) {
            Rgba c{0, 0, 0, 0};
            for (const Layer& L : layers) {
                // A page layer is copied pixel for pixel: its transform, radius and masks are
                // ignored, but opacity still applies. Other layers are sampled at the pixel's
                // centre.
                Rgba s = L.page ? page.load(x, y) : placedSample(L, x + 0.5, y + 0.5);
                double w = sat(L.record.opacity);
                if (!L.page) {
                    for (int k = 0; k < 2; ++k) {
                        const PlacedMask& m = L.record.masks[k];
                        // Two masks multiply, so a pixel shows only as far as both let it.
                        if (m.shape || L.masks[k]) w *= maskCoverage(m, L.masks[k], x + 0.5, y + 0.5);
                    }
                }
                // Colour and alpha are scaled together, so the pixel stays premultiplied for the
                // blend that follows.
                for (int k = 0; k < 4; ++k) s[k] *= w;
                for (int k = 0; k < 4; ++k) c[k] = s[k] + c[k] * (1 - s[3]);
            }
            for (int k = 0; k < 4; ++k) out[(static_cast<std::size_t>(y) * page.width + x) * 4 + k] = to8(c[k]);
        }
    }
    return out;
}

// The transition of two sources (null: opaque black) with keyed layers.
inline std::vector<int> transition(const Image* a, const Image* b, const TransitionParams& p,
                                   const std::vector<std::pair<const Image*, double>>& keys, int W, int H) {
    // The lowest byte is blue: 0xFF0000 gives pure red.
    auto colour = [](int c) { return Rgba{(c & 255) / 255.0, ((c >> 8) & 255) / 255.0, ((c >> 16) & 255) / 255.0, 1}; };
    const Rgba black{0, 0, 0, 1};
    auto at = [&](const Image* img, int x, int y) {
        // Unlike load, which repeats the edge, positions outside the frame are black.
        if (!img || x < 0 || y < 0 || x >= W || y >= H) return black;
        return img->load(x, y);
    };
    auto lerp = [](Rgba u, Rgba v, double t) {
        Rgba r;
        for (int k = 0; k < 4; ++k) r[k] = u[k] + (v[k] - u[k]) * t;
        return r;
    };
    const double pos = sat(p.position), softness = sat(p.softness), border = sat(p.border), fade = sat(p.fade);
    std::vector<int> out(static_cast<std::size_t>(W) * H * 4);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            Rgba c;
            // The ends show one source unchanged for all kinds, without a trace of border or
            // softness.
            if (pos <= 0) {
                c = at(a, x, y);
            } else if (pos >= 1) {
                c = at(b, x, y);
            } else if (p.kind == 1) {
                c = pos < 0.5 ? lerp(at(a, x, y), colour(p.dipColor), 2 * pos)
                              : lerp(colour(p.dipColor), at(b, x, y), 2 * pos - 1);
            } else if (p.kind == 2) {
                const double ux = (x + 0.5) / W, uy = (y + 0.5) / H, aspect = static_cast<double>(W) / H;
                double v;
                switch (p.pattern) {
                case 0: v = ux; break;
                case 1: v = 1 - ux; break;
                case 2: v = 1 - uy; break;
                case 3: v = uy; break;
                case 4: v = std::fabs(ux - 0.5) * 2; break;
                case 5: v = std::fabs(uy - 0.5) * 2; break;
                case 6: v = (ux + uy) / 2; break;
                // Dividing by the distance to the corner makes v reach 1 there; the aspect factor
                // keeps the shape a circle on wide frames.
                case 7: v = std::hypot((ux - 0.5) * aspect, uy - 0.5) / std::hypot(aspect * 0.5, 0.5); break;
                case 8: v = std::max(std::fabs(ux - 0.5), std::fabs(uy - 0.5)) * 2; break;
                default: v = std::fabs(ux - 0.5) + std::fabs(uy - 0.5);
                }
                if (p.reverse) v = 1 - v;
                const double soft = std::max(softness, 1.0 / std::min(W, H));
                // The edge starts and ends outside 0..1, so border and softness are off the
                // picture at both ends. With border 0.1 and soft 0.05 the margin is 0.1 and the
                // edge runs from -0.1 to 1.1.
                const double margin = border / 2 + soft;
                const double edge = -margin + pos * (1 + 2 * margin);
                const double d = v - edge;
                c = lerp(at(b, x, y), at(a, x, y), sat(d / soft + 0.5));
                // Skipped without a border, since the formula would still tint half of the edge's
                // centre line at d = 0.
                if (border > 0) c = lerp(c, colour(p.borderColor), 1 - sat((std::fabs(d) - border / 2) / soft + 0.5));
            } else if (p.kind == 3 || p.kind == 4) {
                int dir = p.pattern & 3;
                // Directions come in pairs, 0 with 1 and 2 with 3, so flipping the lowest bit
                // reverses the movement on the same axis.
                if (p.reverse) dir ^= 1;
                const bool horizontal = dir < 2;
                const int size = horizontal ? W : H;
                // Whole pixels, so nothing is resampled. In the default rounding mode halves go to
                // the even number: 16.5 becomes 16.
                const int o = static_cast<int>(std::nearbyint(pos * size));
                const bool fromStart = dir == 0 || dir == 3;
                const int coord = horizontal ? x : y;
                const int t = fromStart ? coord : size - 1 - coord;
                const int sign = fromStart ? 1 : -1;
                const int dx = horizontal ? sign : 0, dy = horizontal ? 0 : sign;
                // With size 100, o = 30 and direction 0, columns 0 to 29 show columns 70 to 99 of
                // b. Kind 3 pushes a along, so column 30 shows its column 0; kind 4 leaves a in
                // place and covers it.
                if (t < o) c = at(b, x + dx * (size - o), y + dy * (size - o));
                else if (p.kind == 3) c = at(a, x - dx * o, y - dy * o);
                else c = at(a, x, y);
            } else {
                c = lerp(at(a, x, y), at(b, x, y), pos);
            }
            for (const auto& [img, level] : keys) {
                Rgba L = img->load(x, y);
                for (auto& v : L) v *= level;
                for (int k = 0; k < 4; ++k) c[k] = L[k] + c[k] * (1 - L[3]);
            }
            // The fade comes after the keyed layers, so they darken as well.
            if (fade > 0) c = lerp(c, black, fade);
            if (p.opaque) c[3] = 1;
            for (int k = 0; k < 4; ++k) out[(static_cast<std::size_t>(y) * W + x) * 4 + k] = to8(c[k]);
        }
    }
    return out;
}

} // namespace qn::capture::ref
