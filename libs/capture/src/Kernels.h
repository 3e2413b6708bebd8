#pragma once

// The pixel kernels that stand in for the compute shaders. Pictures are
// premultiplied BGRA bytes; kernels work row by row so the pool can split
// them, and their inner loops are plain loops over contiguous rows.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <qn/scanout/FrameView.h>

namespace qn::capture {

class RowPool;

struct Picture {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
};

// Conversion constants: each set is applied as dot(rgb, xyz) + w to colour in 0..1.
struct PackParams {
    scanout::PixelFormat format = scanout::PixelFormat::BGRA;
    bool unpremultiply = false;
    bool weave = false;   // odd rows from the second picture
    float flicker = 0.0f; // weight of each neighbour row; 0 = off
    float coeffY[4] = {};
    float coeffU[4] = {};
    float coeffV[4] = {};
};

// The limited-range coefficients, BT.709 or BT.601.
void setColourCoefficients(PackParams& params, bool rec709);

// Bytes the packed picture takes: w*h*4 (BGRA), w*h*2 (UYVY), w*h*3 (UYVA).
std::size_t packedSize(scanout::PixelFormat format, int width, int height);
std::size_t packedStride(scanout::PixelFormat format, int width);

// Packs a (and b when weaving; both of the same size) into dst, which holds
// packedSize bytes. UYVY packs width / 2 pairs a row, UYVA width / 4 quads.
void packPicture(const Picture& a, const Picture& b, const PackParams& params, std::uint8_t* dst, RowPool* pool);

// Filter taps of an area resampler along one axis: for each target index, the
// source indices and weights (summing to 1) of n bilinear samples spread over
// its footprint, equal indices merged.
struct AxisTaps {
    std::vector<int> first;   // per target index: offset into index/weight, plus one end entry
    std::vector<int> index;
    std::vector<float> weight;
    int lowest = 0;  // the smallest and largest source index used
    int highest = 0;
};

// Taps for the target indices begin..end, n bilinear samples each: sample i
// of target t lies at texel coordinate position(t, i) (texel centres at
// whole numbers), on an axis of `size` texels with clamped addressing.
template <typename Position>
void buildBilinearTaps(AxisTaps& taps, int begin, int end, int n, int size, Position&& position) {
    taps.first.clear();
    taps.index.clear();
    taps.weight.clear();
    for (int t = begin; t < end; ++t) {
        const int start = static_cast<int>(taps.index.size());
        taps.first.push_back(start);
        auto add = [&](int index, float weight) {
            if (weight <= 0.0f) return;
            index = std::clamp(index, 0, size - 1);
            for (std::size_t k = start; k < taps.index.size(); ++k) {
                if (taps.index[k] == index) {
                    taps.weight[k] += weight;
                    return;
                }
            }
            taps.index.push_back(index);
            taps.weight.push_back(weight);
        };
        for (int i = 0; i < n; ++i) {
            const double u = position(t, i);
            const double i0 = std::floor(u);
            const double w = u - i0;
            add(static_cast<int>(i0), static_cast<float>((1.0 - w) / n));
            add(static_cast<int>(i0) + 1, static_cast<float>(w / n));
        }
    }
    taps.first.push_back(static_cast<int>(taps.index.size()));
    taps.lowest = taps.index.empty() ? 0 : *std::min_element(taps.index.begin(), taps.index.end());
    taps.highest = taps.index.empty() ? 0 : *std::max_element(taps.index.begin(), taps.index.end());
}

// Taps for the target indices begin..end of a target of targetSize pixels
// that covers a source of sourceSize pixels, n samples per axis.
void buildAxisTaps(AxisTaps& taps, int targetSize, int sourceSize, int n, int begin, int end);

// n for an area filter of at most maxTaps taps over the footprint.
int areaTapCount(double footprintX, double footprintY, int maxTaps);

// Downscaled opaque BGRA of src into dst (width x height, stride width * 4);
// checker > 0 draws a checkerboard of that cell size behind transparency.
void previewPicture(const Picture& src, int width, int height, int checker, std::uint8_t* dst, RowPool* pool);

// Window presentation: a window of width x height shows the part of a picture
// area that starts at (cropX, cropY); the picture lies at picRect inside the
// area. Outside the picture: background, or black with checker. Opaque output.
// The kernels are built for finite maths: callers pass a finite background.
struct DisplayParams {
    int width = 0;
    int height = 0;
    int cropX = 0;
    int cropY = 0;
    int picX = 0;
    int picY = 0;
    int picWidth = 0;
    int picHeight = 0;
    float background[3] = {0.0f, 0.0f, 0.0f};
    bool checker = false;
};

// Reusable tap tables, so a presenter's frames do not allocate.
struct ResampleScratch {
    AxisTaps columns;
    AxisTaps rows;
};

// A picture shown at its own size is copied, not filtered: the same pixels
// as displayFiltered gives, which handles every scale.
void displayPicture(const Picture& src, const DisplayParams& params, std::uint8_t* dst, std::size_t dstStride,
                    ResampleScratch& scratch, RowPool* pool);
void displayFiltered(const Picture& src, const DisplayParams& params, std::uint8_t* dst, std::size_t dstStride,
                     ResampleScratch& scratch, RowPool* pool);

} // namespace qn::capture
