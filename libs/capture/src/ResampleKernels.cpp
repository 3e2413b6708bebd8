// Area-filtered resampling for previews and window presentation: n x n
// bilinear samples per target pixel, n from the footprint. Bilinear sampling
// on a product grid is separable, so each axis gets a table of merged taps.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Kernels.h"
#include "RowPool.h"

namespace qn::capture {

namespace {

// One pixel's four channels (B, G, R, A in 0..255) as one vector, so each tap
// is a single multiply-add whatever the instruction set.
typedef float Pixel4 __attribute__((vector_size(16)));

thread_local std::vector<Pixel4> accumulator;

inline std::uint8_t to8(float v) {
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
}

// Checkerboard colours behind transparency (r, g, b in 0..1).
constexpr float kCheckerOdd[3] = {0.24f, 0.24f, 0.26f};
constexpr float kCheckerEven[3] = {0.36f, 0.36f, 0.38f};

thread_local std::vector<float> columnSums;

inline Pixel4 loadFloat4(const float* p) {
    Pixel4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Premultiplied pixels of one row of targets into acc: first the row taps
// over the source columns that the column taps use (a plain loop over the
// row's bytes), then the column taps.
void filterRow(const Picture& src, const AxisTaps& cols, const AxisTaps& rows, int rowIndex, int columnCount,
               Pixel4* __restrict acc) {
    const int lo = cols.lowest * 4, hi = cols.highest * 4 + 4;
    columnSums.resize(static_cast<std::size_t>(hi - lo));
    float* __restrict sums = columnSums.data(); // sums[0] is source byte lo
    std::fill(sums, sums + (hi - lo), 0.0f);
    for (int rt = rows.first[rowIndex]; rt < rows.first[rowIndex + 1]; ++rt) {
        const std::uint8_t* __restrict line = src.data + static_cast<std::size_t>(rows.index[rt]) * src.stride;
        const float wy = rows.weight[rt];
        for (int i = lo; i < hi; ++i) sums[i - lo] += static_cast<float>(line[i]) * wy;
    }
    const Pixel4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int x = 0; x < columnCount; ++x) {
        Pixel4 sum = zero;
        for (int ct = cols.first[x]; ct < cols.first[x + 1]; ++ct) {
            sum += loadFloat4(sums + (4 * cols.index[ct] - lo)) * cols.weight[ct];
        }
        acc[x] = sum;
    }
}

inline void putOver(std::uint8_t* out, const Pixel4& px, const float bg[3]) {
    const float cover = 1.0f - px[3] / 255.0f;
    out[0] = to8(px[0] + cover * bg[2] * 255.0f);
    out[1] = to8(px[1] + cover * bg[1] * 255.0f);
    out[2] = to8(px[2] + cover * bg[0] * 255.0f);
    out[3] = 255;
}

} // namespace

int areaTapCount(double footprintX, double footprintY, int maxTaps) {
    const double f = std::ceil(std::max(footprintX, footprintY));
    if (!(f >= 1.0)) return 1;
    return f >= maxTaps ? maxTaps : static_cast<int>(f);
}

void buildAxisTaps(AxisTaps& taps, int targetSize, int sourceSize, int n, int begin, int end) {
    const double scale = static_cast<double>(sourceSize) / targetSize;
    // Texel space of the sampler: centres at + 0.5.
    buildBilinearTaps(taps, begin, end, n, sourceSize,
                      [&](int t, int i) { return (t + (i + 0.5) / n) * scale - 0.5; });
}

void previewPicture(const Picture& src, int width, int height, int checker, std::uint8_t* dst, RowPool* pool) {
    if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0) return;
    const int n = areaTapCount(static_cast<double>(src.width) / width, static_cast<double>(src.height) / height, 6);
    AxisTaps cols, rows;
    buildAxisTaps(cols, width, src.width, n, 0, width);
    buildAxisTaps(rows, height, src.height, n, 0, height);
    runRows(pool, height, [&](int first, int end) {
        accumulator.resize(static_cast<std::size_t>(width));
        Pixel4* acc = accumulator.data();
        for (int y = first; y < end; ++y) {
            filterRow(src, cols, rows, y, width, acc);
            std::uint8_t* out = dst + static_cast<std::size_t>(y) * width * 4;
            for (int x = 0; x < width; ++x) {
                const Pixel4& px = acc[x];
                if (checker > 0) {
                    putOver(out + 4 * x, px, ((x / checker + y / checker) & 1) ? kCheckerOdd : kCheckerEven);
                } else {
                    out[4 * x] = to8(px[0]);
                    out[4 * x + 1] = to8(px[1]);
                    out[4 * x + 2] = to8(px[2]);
                    out[4 * x + 3] = 255;
                }
            }
        }
    });
}

namespace {

// Where the picture lies in the window, and what shows around it.
struct DisplayLayout {
    std::uint8_t fill[4] = {};
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0; // window columns and rows that show the picture
    int tx0 = 0, ty0 = 0;               // the picture's pixel under (x0, y0)
    int columns = 0;
    int cell = 6; // checker cell in picture pixels
};

DisplayLayout displayLayout(const Picture& src, const DisplayParams& p) {
    DisplayLayout l;
    const float black[3] = {0.0f, 0.0f, 0.0f};
    const float* outside = p.checker ? black : p.background;
    l.fill[0] = to8(outside[2] * 255.0f);
    l.fill[1] = to8(outside[1] * 255.0f);
    l.fill[2] = to8(outside[0] * 255.0f);
    l.fill[3] = 255;
    const bool picture = p.picWidth > 0 && p.picHeight > 0 && src.width > 0 && src.height > 0;
    auto span = [](int size, int crop, int pos, int extent, int& begin, int& end) {
        const long long lo = std::max<long long>(0, static_cast<long long>(pos) - crop);
        const long long hi = std::min<long long>(size, static_cast<long long>(pos) + extent - crop);
        begin = static_cast<int>(std::min<long long>(lo, size));
        end = static_cast<int>(std::max<long long>(hi, begin));
    };
    if (picture) {
        span(p.width, p.cropX, p.picX, p.picWidth, l.x0, l.x1);
        span(p.height, p.cropY, p.picY, p.picHeight, l.y0, l.y1);
    }
    // Target index within the picture of window column x is x + cropX - picX.
    l.tx0 = static_cast<int>(static_cast<long long>(l.x0) + p.cropX - p.picX);
    l.ty0 = static_cast<int>(static_cast<long long>(l.y0) + p.cropY - p.picY);
    l.columns = l.y1 > l.y0 ? l.x1 - l.x0 : 0;
    l.cell = std::max(6, p.picWidth / 80);
    return l;
}

// Fills around the picture and lets inside(y, out) write the row's picture
// pixels from out on.
template <typename Inside>
void displayRows(const DisplayParams& p, const DisplayLayout& l, std::uint8_t* dst, std::size_t dstStride,
                 RowPool* pool, Inside&& inside) {
    runRows(pool, p.height, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            std::uint8_t* out = dst + static_cast<std::size_t>(y) * dstStride;
            const bool rowInside = y >= l.y0 && y < l.y1 && l.columns > 0;
            const int xa = rowInside ? l.x0 : p.width;
            for (int x = 0; x < xa; ++x) std::copy(l.fill, l.fill + 4, out + 4 * x);
            if (!rowInside) continue;
            inside(y, out + 4 * l.x0);
            for (int x = l.x1; x < p.width; ++x) std::copy(l.fill, l.fill + 4, out + 4 * x);
        }
    });
}

// The picture at its own size: each window pixel is one picture pixel, which
// the filter would sample with a single tap of weight 1. Opaque pixels are
// copied and clear ones take the background's colour, as the filtered path
// computes them; the rest go through the same blend.
void displayDirect(const Picture& src, const DisplayParams& p, const DisplayLayout& l, std::uint8_t* dst,
                   std::size_t dstStride, RowPool* pool) {
    const float* plain = p.background;
    auto clearWord = [](const float bg[3]) {
        std::uint8_t px[4];
        putOver(px, Pixel4{0.0f, 0.0f, 0.0f, 0.0f}, bg);
        std::uint32_t word;
        std::memcpy(&word, px, 4);
        return word;
    };
    const std::uint32_t clearPlain = clearWord(plain);
    const std::uint32_t clearChecker[2] = {clearWord(kCheckerEven), clearWord(kCheckerOdd)};
    displayRows(p, l, dst, dstStride, pool, [&](int y, std::uint8_t* out) {
        const int ty = l.ty0 + (y - l.y0);
        const std::uint8_t* line =
            src.data + static_cast<std::size_t>(ty) * src.stride + 4 * static_cast<std::size_t>(l.tx0);
        const int rowCell = ty / l.cell;
        int x = 0;
        while (x < l.columns) {
            // A run of opaque pixels is the picture itself.
            int run = x;
            while (run < l.columns && line[4 * run + 3] == 255) ++run;
            if (run > x) {
                std::memcpy(out + 4 * x, line + 4 * x, 4 * static_cast<std::size_t>(run - x));
                x = run;
                continue;
            }
            // A run of clear pixels shows the background, cell by cell.
            auto clear = [&](int i) {
                std::uint32_t v;
                std::memcpy(&v, line + 4 * i, 4);
                return v == 0;
            };
            while (run < l.columns && clear(run)) ++run;
            while (x < run) {
                const int t = l.tx0 + x;
                const int odd = p.checker ? (t / l.cell + rowCell) & 1 : 0;
                const int stop = p.checker ? std::min(run, x + l.cell - t % l.cell) : run;
                const std::uint32_t word = p.checker ? clearChecker[odd] : clearPlain;
                for (; x < stop; ++x) std::memcpy(out + 4 * x, &word, 4);
            }
            if (x < l.columns && line[4 * x + 3] != 255 && !clear(x)) {
                const int odd = p.checker ? ((l.tx0 + x) / l.cell + rowCell) & 1 : 0;
                const float* bg = !p.checker ? plain : odd ? kCheckerOdd : kCheckerEven;
                const std::uint8_t* s = line + 4 * x;
                putOver(out + 4 * x, Pixel4{float(s[0]), float(s[1]), float(s[2]), float(s[3])}, bg);
                ++x;
            }
        }
    });
}

} // namespace

void displayFiltered(const Picture& src, const DisplayParams& p, std::uint8_t* dst, std::size_t dstStride,
                     ResampleScratch& scratch, RowPool* pool) {
    if (p.width <= 0 || p.height <= 0) return;
    const DisplayLayout l = displayLayout(src, p);
    if (l.columns > 0) {
        const int n = areaTapCount(static_cast<double>(src.width) / p.picWidth,
                                   static_cast<double>(src.height) / p.picHeight, 4);
        buildAxisTaps(scratch.columns, p.picWidth, src.width, n, l.tx0, l.tx0 + l.columns);
        buildAxisTaps(scratch.rows, p.picHeight, src.height, n, l.ty0, l.ty0 + (l.y1 - l.y0));
    }
    displayRows(p, l, dst, dstStride, pool, [&](int y, std::uint8_t* out) {
        accumulator.resize(static_cast<std::size_t>(l.columns));
        Pixel4* acc = accumulator.data();
        filterRow(src, scratch.columns, scratch.rows, y - l.y0, l.columns, acc);
        const int ty = l.ty0 + (y - l.y0);
        for (int x = 0; x < l.columns; ++x) {
            const float* bg = p.background;
            if (p.checker) bg = (((l.tx0 + x) / l.cell + ty / l.cell) & 1) ? kCheckerOdd : kCheckerEven;
            putOver(out + 4 * x, acc[x], bg);
        }
    });
}

void displayPicture(const Picture& src, const DisplayParams& p, std::uint8_t* dst, std::size_t dstStride,
                    ResampleScratch& scratch, RowPool* pool) {
    if (p.width <= 0 || p.height <= 0) return;
    if (p.picWidth != src.width || p.picHeight != src.height || src.width <= 0 || src.height <= 0) {
        displayFiltered(src, p, dst, dstStride, scratch, pool);
        return;
    }
    displayDirect(src, p, displayLayout(src, p), dst, dstStride, pool);
}

} // namespace qn::capture
