// An input frame into the synchroniser's output-sized premultiplied BGRA
// buffer: colour conversion in 16.16 fixed point, placement by the fit mode,
// and separable bilinear scaling with 8-bit weights, field by field for
// interlaced frames.

#include <qn/capture/FrameSync.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "RowPool.h"

namespace qn::capture {
namespace {

struct Coefficients {
    int y, crR, cbG, crG, cbB;
};

constexpr Coefficients kRec709{76309, 117489, -13975, -34925, 138438};
constexpr Coefficients kRec601{76309, 104597, -25675, -53279, 132201};

inline std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

inline std::uint8_t premultiply(int c, int a) {
    const int q = c * a + 128;
    return static_cast<std::uint8_t>((q + (q >> 8)) >> 8);
}

int nearest(double v) {
    return static_cast<int>(std::lround(v));
}

// n pixels of source row `row`, from column sx (even for UYVY), into out.
void convertRow(const scanout::InputVideoFrame& f, const Coefficients& k, int row, int sx, int n, std::uint8_t* out) {
    const std::uint8_t* src = f.data + static_cast<std::int64_t>(row) * f.stride;
    if (f.format == scanout::PixelFormat::UYVY || f.format == scanout::PixelFormat::UYVA) {
        const std::uint8_t* p = src + static_cast<std::int64_t>(sx) * 2;
        for (int x = 0; x < n; x += 2, p += 4) {
            const int cb = p[0] - 128;
            const int cr = p[2] - 128;
            const int b = cb * k.cbB;
            const int g = cb * k.cbG + cr * k.crG;
            const int r = cr * k.crR;
            const int l0 = (p[1] - 16) * k.y + 32768;
            std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x) * 4;
            o[0] = clampByte((l0 + b) >> 16);
            o[1] = clampByte((l0 + g) >> 16);
            o[2] = clampByte((l0 + r) >> 16);
            o[3] = 255;
            if (x + 1 < n) {
                const int l1 = (p[3] - 16) * k.y + 32768;
                o[4] = clampByte((l1 + b) >> 16);
                o[5] = clampByte((l1 + g) >> 16);
                o[6] = clampByte((l1 + r) >> 16);
                o[7] = 255;
            }
        }
        if (f.format == scanout::PixelFormat::UYVA) {
            const std::uint8_t* alpha = f.data + static_cast<std::int64_t>(f.height) * f.stride +
                                        static_cast<std::int64_t>(row) * f.width + sx;
            for (int x = 0; x < n; ++x) {
                std::uint8_t* o = out + static_cast<std::ptrdiff_t>(x) * 4;
                const int a = alpha[x];
                o[0] = premultiply(o[0], a);
                o[1] = premultiply(o[1], a);
                o[2] = premultiply(o[2], a);
                o[3] = static_cast<std::uint8_t>(a);
            }
        }
        return;
    }
    const std::uint8_t* p = src + static_cast<std::int64_t>(sx) * 4;
    if (f.opaque) {
        for (int x = 0; x < n; ++x) {
            std::memcpy(out + x * 4, p + x * 4, 3);
            out[x * 4 + 3] = 255;
        }
    } else if (f.straightAlpha) {
        for (int x = 0; x < n; ++x) {
            const int a = p[x * 4 + 3];
            out[x * 4] = premultiply(p[x * 4], a);
            out[x * 4 + 1] = premultiply(p[x * 4 + 1], a);
            out[x * 4 + 2] = premultiply(p[x * 4 + 2], a);
            out[x * 4 + 3] = static_cast<std::uint8_t>(a);
        }
    } else {
        std::memcpy(out, p, static_cast<std::size_t>(n) * 4);
    }
}

} // namespace

void FrameSync::convert(const scanout::InputVideoFrame& frame, std::uint8_t* dst) {
    const int W = width_, H = height_;
    const int w = frame.width, h = frame.height;
    const Coefficients& k = frame.bt709 == 1 ? kRec709 : kRec601;
    const scanout::FitMode fit = effectiveFit();

    int dw = W, dh = H, sx = 0, sy = 0, sw = w, sh = h;
    if (fit == scanout::FitMode::Fit) {
        const double s = std::min(static_cast<double>(W) / w, static_cast<double>(H) / h);
        dw = std::clamp(nearest(w * s), 1, W);
        dh = std::clamp(nearest(h * s), 1, H);
    } else if (fit == scanout::FitMode::None) {
        dw = std::min(W, w);
        dh = std::min(H, h);
        sx = (w - dw) / 2 & ~1;
        sy = (h - dh) / 2;
        sw = dw;
        sh = dh;
    }
    const int x0 = (W - dw) / 2;
    int y0 = (H - dh) / 2;
    if (frame.interlaced) y0 &= ~1;

    const std::size_t rowBytes = static_cast<std::size_t>(W) * 4;
    // Bars: transparent black around the picture.
    for (int y = 0; y < H; ++y) {
        std::uint8_t* row = dst + y * rowBytes;
        if (y < y0 || y >= y0 + dh) {
            std::memset(row, 0, rowBytes);
        } else {
            std::memset(row, 0, static_cast<std::size_t>(x0) * 4);
            std::memset(row + static_cast<std::size_t>(x0 + dw) * 4, 0, static_cast<std::size_t>(W - dw - x0) * 4);
        }
    }

    if (sw == dw && sh == dh) {
        pool_->parallelRows(dh, [&](int first, int end) {
            for (int r = first; r < end; ++r)
                convertRow(frame, k, sy + r, sx, dw, dst + (y0 + r) * rowBytes + static_cast<std::size_t>(x0) * 4);
        });
        return;
    }

    // Scaling: only fit and stretch get here, so the source is the whole frame.
    const std::size_t tmpRow = static_cast<std::size_t>(sw) * 4;
    scratch_.resize(tmpRow * sh);
    std::uint8_t* tmp = scratch_.data();
    pool_->parallelRows(sh, [&](int first, int end) {
        for (int r = first; r < end; ++r) convertRow(frame, k, r, 0, sw, tmp + r * tmpRow);
    });

    columnIndex_.resize(dw);
    columnWeight_.resize(dw);
    for (int x = 0; x < dw; ++x) {
        const double u = std::clamp((x + 0.5) * sw / dw - 0.5, 0.0, static_cast<double>(sw - 1));
        const int index = std::min(std::max(sw - 2, 0), static_cast<int>(u));
        columnIndex_[x] = index;
        columnWeight_[x] = sw < 2 ? 0 : nearest((u - index) * 256);
    }
    const int second = sw < 2 ? 0 : 4;
    // A single source row has no second field to scale from.
    const int fields = frame.interlaced && dh != sh && sh >= 2 ? 2 : 1;
    const int* cols = columnIndex_.data();
    const int* weights = columnWeight_.data();

    pool_->parallelRows(dh, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            const int p = y % fields;
            const int n = (sh + fields - 1 - p) / fields;
            const int m = (dh + fields - 1 - p) / fields;
            const double v = std::clamp((y / fields + 0.5) * n / m - 0.5, 0.0, static_cast<double>(n - 1));
            const int j = std::min(std::max(n - 2, 0), static_cast<int>(v));
            const int t = n < 2 ? 0 : nearest((v - j) * 256);
            const int j2 = std::min(j + 1, n - 1);
            const std::uint8_t* upper = tmp + static_cast<std::size_t>(j * fields + p) * tmpRow;
            const std::uint8_t* lower = tmp + static_cast<std::size_t>(j2 * fields + p) * tmpRow;
            std::uint8_t* out = dst + (y0 + y) * rowBytes + static_cast<std::size_t>(x0) * 4;
            for (int x = 0; x < dw; ++x) {
                const int s = weights[x];
                const std::uint8_t* a = upper + static_cast<std::size_t>(cols[x]) * 4;
                const std::uint8_t* c = lower + static_cast<std::size_t>(cols[x]) * 4;
                for (int ch = 0; ch < 4; ++ch) {
                    const int top = a[ch] * (256 - s) + a[ch + second] * s;
                    const int bottom = c[ch] * (256 - s) + c[ch + second] * s;
                    out[x * 4 + ch] = static_cast<std::uint8_t>((top * (256 - t) + bottom * t + 32768) >> 16);
                }
            }
        }
    });
}

} // namespace qn::capture
