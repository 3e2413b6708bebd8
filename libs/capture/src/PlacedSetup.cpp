#include "PlacedSetup.h"

#include <algorithm>
#include <cmath>

namespace qn::capture {

namespace {

bool usable(float v) { return std::isfinite(v) && std::fabs(v) <= kLargestEntry; }

bool usableAll(const float* v, int n) {
    for (int i = 0; i < n; ++i) {
        if (!usable(v[i])) return false;
    }
    return true;
}

struct Matrix3 {
    double m[9];
};

bool invert(const float* f, Matrix3& inv) {
    const double a = f[0], b = f[1], c = f[2], d = f[3], e = f[4], g = f[5], h = f[6], i = f[7], k = f[8];
    const double A = e * k - g * i, B = -(d * k - g * h), C = d * i - e * h;
    const double det = a * A + b * B + c * C;
    const double scale = std::max({std::fabs(a), std::fabs(b), std::fabs(c), std::fabs(d), std::fabs(e),
                                   std::fabs(g), std::fabs(h), std::fabs(i), std::fabs(k)});
    if (!(std::fabs(det) > 1e-12 * scale * scale * scale) || !std::isfinite(det)) return false;
    const double r = 1.0 / det;
    inv.m[0] = A * r;
    inv.m[1] = -(b * k - c * i) * r;
    inv.m[2] = (b * g - c * e) * r;
    inv.m[3] = B * r;
    inv.m[4] = (a * k - c * h) * r;
    inv.m[5] = -(a * g - c * d) * r;
    inv.m[6] = C * r;
    inv.m[7] = -(a * i - b * h) * r;
    inv.m[8] = (a * e - b * d) * r;
    for (double v : inv.m) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

struct Bounds {
    double x0, y0, x1, y1;
};

// The image of the rectangle (0, 0) .. (w, h) of the mapped space in target
// pixels; false when a corner lies behind the viewer or the map is singular.
bool forwardBounds(const float* rows, double w, double h, Bounds& b, double corners[4][2]) {
    Matrix3 f;
    if (!invert(rows, f)) return false;
    const double pts[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
    b = {1e300, 1e300, -1e300, -1e300};
    for (int k = 0; k < 4; ++k) {
        const double u = pts[k][0], v = pts[k][1];
        const double X = f.m[0] * u + f.m[1] * v + f.m[2];
        const double Y = f.m[3] * u + f.m[4] * v + f.m[5];
        const double W = f.m[6] * u + f.m[7] * v + f.m[8];
        if (!(W > 0.0)) return false;
        const double x = X / W, y = Y / W;
        if (!std::isfinite(x) || !std::isfinite(y)) return false;
        corners[k][0] = x;
        corners[k][1] = y;
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
    }
    return true;
}

// How unevenly the layer's map stretches at a target point: the ratio of the
// singular values of its Jacobian. Edge anti-aliasing reaches half a
// footprint (the longer axis) into the layer, which in target pixels along
// the shorter axis is half this ratio.
double stretchRatio(const float* m, double x, double y) {
    const double qx = m[0] * x + m[1] * y + m[2], qy = m[3] * x + m[4] * y + m[5], qz = m[6] * x + m[7] * y + m[8];
    if (!(qz > 0.0)) return 1e300;
    const double u = qx / qz, v = qy / qz;
    const double j00 = (m[0] - u * m[6]) / qz, j01 = (m[1] - u * m[7]) / qz;
    const double j10 = (m[3] - v * m[6]) / qz, j11 = (m[4] - v * m[7]) / qz;
    const double det = std::fabs(j00 * j11 - j01 * j10);
    const double frob = j00 * j00 + j01 * j01 + j10 * j10 + j11 * j11;
    if (!(det > 0.0)) return 1e300;
    const double big = 0.5 * (frob + std::sqrt(std::max(frob * frob - 4.0 * det * det, 0.0)));
    return big / det; // sigma max / sigma min
}

bool sane(const float* m) {
    for (int i = 0; i < 9; ++i) {
        if (std::fabs(m[i]) > 1.0e6) return false;
    }
    return true;
}

int toPixel(double v, int size) {
    return static_cast<int>(std::clamp(v, 0.0, static_cast<double>(size)));
}

PixelBox layerBox(const PlacedLayer& record, const PlacedLayerParams& p, int width, int height) {
    const PixelBox whole{0, 0, width, height};
    if (!sane(p.rows)) return whole;
    Bounds b;
    double corners[4][2];
    if (!forwardBounds(p.rows, p.picture.width, p.picture.height, b, corners)) return whole;
    const bool affine = p.rows[6] == 0.0f && p.rows[7] == 0.0f;
    double ratio = 0.0;
    for (auto& c : corners) ratio = std::max(ratio, stretchRatio(p.rows, c[0], c[1]));
    // Perspective changes the ratio across the layer: allow it twice over.
    const double pad = (affine ? 0.5 : 1.0) * ratio + 2.0;
    if (!(pad < 1.0e6)) return whole;
    b.x0 -= pad;
    b.y0 -= pad;
    b.x1 += pad;
    b.y1 += pad;
    // Picture masks cover nothing outside their own box.
    for (int k = 0; k < 2; ++k) {
        const PlacedMaskParams& m = p.masks[k];
        if (m.flag != 1 && m.flag != 2) continue;
        if (!sane(record.masks[k].transform)) continue;
        Bounds mb;
        double mc[4][2];
        if (!forwardBounds(m.rows, 1.0, 1.0, mb, mc)) continue;
        b.x0 = std::max(b.x0, mb.x0 - 2.0);
        b.y0 = std::max(b.y0, mb.y0 - 2.0);
        b.x1 = std::min(b.x1, mb.x1 + 2.0);
        b.y1 = std::min(b.y1, mb.y1 + 2.0);
    }
    PixelBox box;
    box.x0 = toPixel(std::floor(b.x0), width);
    box.y0 = toPixel(std::floor(b.y0), height);
    box.x1 = toPixel(std::ceil(b.x1) + 1.0, width);
    box.y1 = toPixel(std::ceil(b.y1) + 1.0, height);
    if (box.x1 < box.x0) box.x1 = box.x0;
    if (box.y1 < box.y0) box.y1 = box.y0;
    return box;
}

} // namespace

float clampUnit(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }

bool usableLayerNumbers(const PlacedLayer& layer) {
    return usableAll(layer.transform, 9) && usable(layer.opacity) && usable(layer.radius);
}

bool usableMaskNumbers(const PlacedMask& mask) {
    return usableAll(mask.transform, 9) && usableAll(mask.rect, 4) && usable(mask.inside) && usable(mask.outside);
}

void setupPlacedLayer(const PlacedLayer& record, const LayerSources& sources, int width, int height, bool cull,
                      PlacedLayerParams& out) {
    out = PlacedLayerParams{};
    out.box = PixelBox{0, 0, width, height};
    if (sources.kind == LayerSources::Nothing || !usableLayerNumbers(record)) return; // opacity 0: nothing
    std::copy(record.transform, record.transform + 9, out.rows);
    out.opacity = clampUnit(record.opacity);
    out.radius = record.radius > 0.0f ? record.radius : 0.0f;
    if (sources.kind == LayerSources::Page) {
        out.page = true;
        return;
    }
    out.picture = sources.layer;
    for (int k = 0; k < 2; ++k) {
        const PlacedMask& m = record.masks[k];
        PlacedMaskParams& mp = out.masks[k];
        if (!usableMaskNumbers(m)) continue; // stays off
        if (m.shape) {
            mp.flag = 3;
            mp.rect[0] = clampUnit(m.inside);
            mp.rect[1] = clampUnit(m.outside);
        } else if (sources.masks[k].data) {
            mp.flag = m.inverted ? 2 : 1;
            mp.picture = sources.masks[k];
            std::copy(m.rect, m.rect + 4, mp.rect);
        } else {
            continue;
        }
        std::copy(m.transform, m.transform + 9, mp.rows);
    }
    if (cull) out.box = layerBox(record, out, width, height);
}

void setupTransition(const TransitionParams& params, int width, int height, TransitionKernelParams& out) {
    out.width = width;
    out.height = height;
    out.kind = params.kind;
    out.pattern = params.pattern;
    out.position = clampUnit(params.position);
    out.softness = clampUnit(params.softness);
    out.border = clampUnit(params.border);
    out.fade = clampUnit(params.fade);
    auto colour = [](int c, float* o) {
        o[0] = static_cast<float>((c >> 16) & 255) / 255.0f;
        o[1] = static_cast<float>((c >> 8) & 255) / 255.0f;
        o[2] = static_cast<float>(c & 255) / 255.0f;
        o[3] = 1.0f;
    };
    colour(params.borderColor, out.borderColor);
    colour(params.dipColor, out.dipColor);
    out.reverse = params.reverse;
    out.opaque = params.opaque;
}

} // namespace qn::capture
