// Pictures drawn into a frame by a fit: captures (premultiplied BGRA),
// decoded video (NV12, P010) and packed pictures (BGRA, UYVY, UYVA), each
// area-filtered with at most 4 x 4 bilinear taps on a product grid, so the
// taps are separable: a table per axis, rows summed first, then columns.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "CompositionKernels.h"
#include "PixelLanes.h"
#include "RowPool.h"

namespace qn::capture {

namespace {

// Scratch rows belong to a thread, so pool workers never share them. They only grow, and may hold
// values from an earlier row or call.
thread_local std::vector<float> lineSums;
thread_local std::vector<float> lineOut;
// Separate from lineOut because drawVideo needs the filtered luma and chroma of a row at the same
// time.
thread_local std::vector<float> chromaOut;

// The comparisons are written so that NaN fails the first one and becomes 0, which keeps the
// conversion to int defined.
inline std::uint8_t to8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
}

inline float saturate(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Taps for target indices begin..end (relative to the target rectangle): n
// samples at offset + (t + (i + 0.5) / n) x footprint source pixels, each a
// bilinear sample of a texture of texSize texels reached by texScale, with
// clamped addressing.
void buildRectTaps(AxisTaps& taps, int begin, int end, double offset, double footprint, double texScale, int texSize,
                   int n) {
    buildBilinearTaps(taps, begin, end, n, texSize, [&](int t, int i) {
        // Texel centres lie at + 0.5, hence the final subtraction. With offset 0, footprint 2, n =
        // 2 and texScale 1, target pixel 0 samples 0.25 x 2 - 0.5 = 0 and 0.75 x 2 - 0.5 = 1,
        // exactly texels 0 and 1.
        const double s = (offset + (t + (i + 0.5) / n) * footprint) * texScale - 0.5;
        // Further out, both bilinear neighbours would be the edge texel anyway, so the limit
        // changes no result but keeps the position small enough to become an index.
        return std::clamp(s, -1.0, static_cast<double>(texSize));
    });
}

// One target row of C-channel elements of type T: out holds count x C values.
template <typename T, int C>
void filterLine(const std::uint8_t* base, std::size_t stride, const AxisTaps& cols, const AxisTaps& rows, int rowIndex,
                int count, float* __restrict out) {
    // Only the source columns that some column tap reads are summed, so a narrow crop of a wide
    // picture stays cheap. Both bounds count elements, not pixels.
    const int lo = cols.lowest * C, hi = (cols.highest + 1) * C;
    if (lineSums.size() < static_cast<std::size_t>(hi - lo)) lineSums.resize(hi - lo);
    float* __restrict sums = lineSums.data();
    // The buffer still holds the sums of the previous row.
    std::fill(sums, sums + (hi - lo), 0.0f);
    // The taps of one target row are the entries from first[rowIndex] up to first[rowIndex + 1] of
    // the index and weight tables.
    for (int rt = rows.first[rowIndex]; rt < rows.first[rowIndex + 1]; ++rt) {
        const T* __restrict line =
            reinterpret_cast<const T*>(base + static_cast<std::size_t>(rows.index[rt]) * stride) + lo;
        const float wy = rows.weight[rt];
        for (int i = 0; i < hi - lo; ++i) sums[i] += static_cast<float>(line[i]) * wy;
    }
    for (int x = 0; x < count; ++x) {
        float acc[C] = {};
        for (int ct = cols.first[x]; ct < cols.first[x + 1]; ++ct) {
            // sums starts at element lo, so the tap's absolute element index is shifted back by
            // lo.
            const float* s = sums + (C * cols.index[ct] - lo);
            const float w = cols.weight[ct];
            for (int c = 0; c < C; ++c) acc[c] += s[c] * w;
        }
        for (int c = 0; c < C; ++c) out[x * C + c] = acc[c];
    }
}

// The visible part of the target rectangle.
struct Span {
    int x0, x1, y0, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Span visible(const BlitParams& p) {
    // Works in long long so that pos + extent cannot overflow. Clamping the end from a upward
    // keeps b >= a: pos -10, extent 30, size 100 gives 0..20, and pos 120 gives the empty
    // 100..100.
    auto clip = [](long long pos, long long extent, int size, int& a, int& b) {
        a = static_cast<int>(std::clamp<long long>(pos, 0, size));
        b = static_cast<int>(std::clamp<long long>(pos + extent, a, size));
    };
    Span s{};
    clip(p.dstX, p.dstWidth, p.width, s.x0, s.x1);
    clip(p.dstY, p.dstHeight, p.height, s.y0, s.y1);
    return s;
}

void fillPixels(std::uint8_t* out, int from, int to, const std::uint8_t bar[4]) {
    for (int x = from; x < to; ++x) std::memcpy(out + 4 * x, bar, 4);
}

// Runs fn(y, out, xa, xb) for each visible row after filling the bars.
template <typename F>
void forRows(const BlitParams& p, const Span& s, const std::uint8_t bar[4], std::uint8_t* dst, std::size_t dstStride,
             RowPool* pool, F&& fn) {
    runRows(pool, p.height, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            std::uint8_t* out = dst + static_cast<std::size_t>(y) * dstStride;
            // An empty span also takes this branch, so fn never runs without pixels to draw, and
            // callers may leave their tap tables unbuilt in that case.
            if (s.empty() || y < s.y0 || y >= s.y1) {
                fillPixels(out, 0, p.width, bar);
                continue;
            }
            fillPixels(out, 0, s.x0, bar);
            fillPixels(out, s.x1, p.width, bar);
            // out is the start of the whole row, not of the span. fn must write every pixel from
            // s.x0 to s.x1, since the bars leave those untouched.
            fn(y, out);
        }
    });
}

void buildTaps(PictureScratch& sc, const BlitParams& p, const Span& s, int texWidth, int texHeight, int n) {
    // Source pixels per target pixel, 2 when 1920 becomes 960. The division needs a target size
    // above zero, which a span that is not empty guarantees.
    const double fx = static_cast<double>(p.srcWidth) / p.dstWidth;
    const double fy = static_cast<double>(p.srcHeight) / p.dstHeight;
    // Taps are placed relative to the target rectangle but stored from the first visible pixel:
    // with dstX = -100 the table begins at rectangle column 100, and entry 0 belongs to frame
    // column 0.
    buildRectTaps(sc.columns, s.x0 - p.dstX, s.x1 - p.dstX, p.srcX, fx, 1.0, texWidth, n);
    buildRectTaps(sc.rows, s.y0 - p.dstY, s.y1 - p.dstY, p.srcY, fy, 1.0, texHeight, n);
}

int tapCount(const BlitParams& p) {
    // The count is used on both axes. Like buildTaps this divides by the target size, so call it
    // only when the span is not empty.
    return areaTapCount(static_cast<double>(p.srcWidth) / p.dstWidth, static_cast<double>(p.srcHeight) / p.dstHeight,
                        4);
}

} // namespace

void blitPicture(const Picture& src, bool srcHasAlpha, bool forceOpaque, const BlitParams& p, std::uint8_t* dst,
                 std::size_t dstStride, PictureScratch& sc, RowPool* pool) {
    const std::uint8_t bar[4] = {0, 0, 0, static_cast<std::uint8_t>(forceOpaque ? 255 : 0)};
    const Span s = visible(p);
    // Built once before the rows start; the workers then only read the tables.
    if (!s.empty()) buildTaps(sc, p, s, src.width, src.height, tapCount(p));
    const bool opaque = forceOpaque || !srcHasAlpha;
    const int count = s.x1 - s.x0;
    forRows(p, s, bar, dst, dstStride, pool, [&](int y, std::uint8_t* out) {
        // Sized inside the row function because each worker has its own lineOut; sizing it before
        // forRows would only reach the calling thread's buffer.
        if (lineOut.size() < static_cast<std::size_t>(count) * 4) lineOut.resize(static_cast<std::size_t>(count) * 4);
        float* px = lineOut.data();
        filterLine<std::uint8_t, 4>(src.data, src.stride, sc.columns, sc.rows, y - s.y0, count, px);
        std::uint8_t* o = out + 4 * s.x0;
        rowTo8(px, o, 4 * count);
        if (opaque) {
            for (int x = 0; x < count; ++x) o[4 * x + 3] = 255;
        }
    });
}

void drawVideo(const VideoPlanes& planes, const float rows[3][4], const BlitParams& p, std::uint8_t* dst,
               std::size_t dstStride, PictureScratch& sc, RowPool* pool) {
    const std::uint8_t bar[4] = {0, 0, 0, 255};
    const Span s = visible(p);
    // Odd sizes round up, so the last luma column or row still has a chroma sample: 1919 columns
    // have 960.
    const int chromaWidth = (planes.width + 1) / 2, chromaHeight = (planes.height + 1) / 2;
    if (!s.empty()) {
        const int n = tapCount(p);
        buildTaps(sc, p, s, planes.width, planes.height, n);
        const double fx = static_cast<double>(p.srcWidth) / p.dstWidth;
        const double fy = static_cast<double>(p.srcHeight) / p.dstHeight;
        // Chroma taps cover the same target pixels and footprint as luma, only scaled to the
        // smaller plane. At half size, luma position 1.0, the border between two pixels, maps to
        // 0.5, the centre of the first chroma texel.
        buildRectTaps(sc.chromaColumns, s.x0 - p.dstX, s.x1 - p.dstX, p.srcX, fx,
                      static_cast<double>(chromaWidth) / planes.width, chromaWidth, n);
        buildRectTaps(sc.chromaRows, s.y0 - p.dstY, s.y1 - p.dstY, p.srcY, fy,
                      static_cast<double>(chromaHeight) / planes.height, chromaHeight, n);
    }
    // The rows act on codes over the unit; fold the unit and the output scale in.
    const float unit = planes.sixteenBit ? 1.0f / 65535.0f : 1.0f / 255.0f;
    float k[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) k[r][c] = rows[r][c] * unit;
        // The offset is already in output units of 0..1, so it must not be scaled by the unit.
        k[r][3] = rows[r][3];
    }
    const int count = s.x1 - s.x0;
    forRows(p, s, bar, dst, dstStride, pool, [&](int y, std::uint8_t* out) {
        if (lineOut.size() < static_cast<std::size_t>(count)) lineOut.resize(count);
        if (chromaOut.size() < static_cast<std::size_t>(count) * 2) chromaOut.resize(static_cast<std::size_t>(count) * 2);
        float* Y = lineOut.data();
        float* C = chromaOut.data();
        if (planes.sixteenBit) {
            filterLine<std::uint16_t, 1>(planes.luma, planes.lumaStride, sc.columns, sc.rows, y - s.y0, count, Y);
            // The chroma tables start at the same target row as the luma tables, so y - s.y0
            // indexes both.
            filterLine<std::uint16_t, 2>(planes.chroma, planes.chromaStride, sc.chromaColumns, sc.chromaRows, y - s.y0,
                                         count, C);
        } else {
            filterLine<std::uint8_t, 1>(planes.luma, planes.lumaStride, sc.columns, sc.rows, y - s.y0, count, Y);
            filterLine<std::uint8_t, 2>(planes.chroma, planes.chromaStride, sc.chromaColumns, sc.chromaRows, y - s.y0,
                                        count, C);
        }
        std::uint8_t* o = out + 4 * s.x0;
        for (int x = 0; x < count; ++x) {
            const float yy = Y[x], cb = C[2 * x], cr = C[2 * x + 1];
            const float r = k[0][0] * yy + k[0][1] * cb + k[0][2] * cr + k[0][3];
            const float g = k[1][0] * yy + k[1][1] * cb + k[1][2] * cr + k[1][3];
            const float b = k[2][0] * yy + k[2][1] * cb + k[2][2] * cr + k[2][3];
            o[4 * x] = to8(saturate(b) * 255.0f);
            o[4 * x + 1] = to8(saturate(g) * 255.0f);
            o[4 * x + 2] = to8(saturate(r) * 255.0f);
            o[4 * x + 3] = 255;
        }
    });
}

namespace {

// Source pixels x0 .. x1 of row y as premultiplied B, G, R, A in 0..255.
void packedRow(const PackedPicture& src, const float k[3][4], int y, int x0, int x1, float* __restrict out) {
    const std::uint8_t* row = src.data + static_cast<std::size_t>(y) * src.stride;
    if (src.format == scanout::PixelFormat::BGRA) {
        for (int x = x0; x < x1; ++x) {
            const std::uint8_t* q = row + 4 * x;
            float* o = out + 4 * (x - x0);
            const float a = src.opaque ? 1.0f : q[3] * (1.0f / 255.0f);
            // Only straight alpha needs multiplying in: blue 200 with alpha 128 becomes about
            // 100.4. For an opaque picture a is 1, so the colour passes unchanged.
            const float m = src.straightAlpha ? a : 1.0f;
            o[0] = q[0] * m;
            o[1] = q[1] * m;
            o[2] = q[2] * m;
            o[3] = a * 255.0f;
        }
        return;
    }
    const std::uint8_t* alpha =
        src.format == scanout::PixelFormat::UYVA ? src.alpha + static_cast<std::size_t>(y) * src.width : nullptr;
    for (int x = x0; x < x1; ++x) {
        // Two pixels share four bytes, Cb Y0 Cr Y1. Pixel 5 reads the group at byte 8 and takes
        // its Y from byte 11; Cb and Cr are shared without interpolation.
        const std::uint8_t* t = row + 4 * (x >> 1);
        const float yy = (x & 1) ? t[3] : t[1], cb = t[0], cr = t[2];
        // Limited before alpha is multiplied in, so a premultiplied colour cannot exceed its
        // alpha.
        const float r = saturate(k[0][0] * yy + k[0][1] * cb + k[0][2] * cr + k[0][3]);
        const float g = saturate(k[1][0] * yy + k[1][1] * cb + k[1][2] * cr + k[1][3]);
        const float b = saturate(k[2][0] * yy + k[2][1] * cb + k[2][2] * cr + k[2][3]);
        const float a = alpha ? alpha[x] * (1.0f / 255.0f) : 1.0f;
        float* o = out + 4 * (x - x0);
        o[0] = b * a * 255.0f;
        o[1] = g * a * 255.0f;
        o[2] = r * a * 255.0f;
        o[3] = a * 255.0f;
    }
}

} // namespace

void drawPacked(const PackedPicture& src, const float rows[3][4], const BlitParams& p, std::uint8_t* dst,
                std::size_t dstStride, PictureScratch& sc, RowPool* pool) {
    // UYVY carries no alpha, so its bars are opaque black like the picture; UYVA and BGRA get
    // transparent bars unless marked opaque.
    const bool blackBars = src.format == scanout::PixelFormat::UYVY || src.opaque;
    const std::uint8_t bar[4] = {0, 0, 0, static_cast<std::uint8_t>(blackBars ? 255 : 0)};
    float k[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) k[r][c] = rows[r][c] * (1.0f / 255.0f);
        k[r][3] = rows[r][3];
    }
    const Span s = visible(p);
    const int count = s.x1 - s.x0;
    if (p.srcWidth == p.dstWidth && p.srcHeight == p.dstHeight) {
        // One to one: each pixel exactly, without filtering.
        const bool plainCopy = src.format == scanout::PixelFormat::BGRA && !src.straightAlpha && !src.opaque;
        forRows(p, s, bar, dst, dstStride, pool, [&](int y, std::uint8_t* out) {
            // Rows above or below the picture repeat its first or last row.
            const int sy = std::clamp(p.srcY + (y - p.dstY), 0, src.height - 1);
            const int sx0 = p.srcX + (s.x0 - p.dstX);
            std::uint8_t* o = out + 4 * s.x0;
            const int inside0 = std::clamp(sx0, 0, src.width), inside1 = std::clamp(sx0 + count, 0, src.width);
            // Bytes can be copied as they are only if they are already premultiplied with their
            // own alpha and the whole run lies inside the picture. With srcX = -2 and dstX = 0,
            // inside0 is 0 and not -2, so the slower path below runs.
            if (plainCopy && inside0 == sx0 && inside1 == sx0 + count) {
                std::memcpy(o, src.data + static_cast<std::size_t>(sy) * src.stride + 4 * sx0, 4 * count);
                return;
            }
            if (lineOut.size() < static_cast<std::size_t>(count) * 4) lineOut.resize(static_cast<std::size_t>(count) * 4);
            float* px = lineOut.data();
            if (inside0 == sx0 && inside1 == sx0 + count) {
                packedRow(src, k, sy, sx0, sx0 + count, px);
            } else {
                // Columns outside the picture repeat its edge.
                for (int x = 0; x < count; ++x) {
                    const int sx = std::clamp(sx0 + x, 0, src.width - 1);
                    packedRow(src, k, sy, sx, sx + 1, px + 4 * x);
                }
            }
            rowTo8(px, o, 4 * count);
        });
        return;
    }
    // Scaled: the whole picture converted once, then filtered.
    const std::size_t need = static_cast<std::size_t>(src.width) * src.height * 4;
    if (sc.source.size() < need) sc.source.resize(need);
    float* converted = sc.source.data();
    // Must finish before filtering starts, because a target row may read source rows converted by
    // another worker. Filtering premultiplied values also keeps the colour of transparent pixels
    // from bleeding into their neighbours.
    runRows(pool, src.height, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            packedRow(src, k, y, 0, src.width, converted + static_cast<std::size_t>(y) * src.width * 4);
        }
    });
    if (!s.empty()) buildTaps(sc, p, s, src.width, src.height, tapCount(p));
    // In bytes, because filterLine adds the stride to a byte pointer before casting to float.
    const std::size_t stride = static_cast<std::size_t>(src.width) * 4 * sizeof(float);
    forRows(p, s, bar, dst, dstStride, pool, [&](int y, std::uint8_t* out) {
        if (lineOut.size() < static_cast<std::size_t>(count) * 4) lineOut.resize(static_cast<std::size_t>(count) * 4);
        float* px = lineOut.data();
        filterLine<float, 4>(reinterpret_cast<const std::uint8_t*>(converted), stride, sc.columns, sc.rows, y - s.y0,
                             count, px);
        std::uint8_t* o = out + 4 * s.x0;
        rowTo8(px, o, 4 * count);
    });
}

} // namespace qn::capture
