#pragma once

// Kernels that compose and draw pictures into a frame: placed layers,
// transitions with keyed layers, and captures, decoded video and packed
// pictures scaled into place. Built for finite maths: their callers screen
// every value that comes from outside (see Screening.h), so what reaches
// them is finite and bounded.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Kernels.h"

namespace qn::capture {

class RowPool;

// Target pixels a layer can touch: x0 <= x < x1, y0 <= y < y1.
struct PixelBox {
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
};

struct PlacedMaskParams {
    int flag = 0;       // 0 none, 1 mask, 2 inverted mask, 3 shape
    float rows[9] = {}; // target pixel to 0..1 of its frame
    float rect[4] = {}; // picture: left, top, right, bottom in 0..1; shape: inside, outside
    Picture picture;    // flags 1 and 2
};

struct PlacedLayerParams {
    float rows[9] = {}; // target pixel to layer pixel
    float opacity = 0.0f; // 0..1; 0 draws nothing
    float radius = 0.0f;  // 0 and up
    bool page = false;
    Picture picture; // when not the page
    PlacedMaskParams masks[2];
    PixelBox box; // where the layer can be other than transparent
};

struct PlacedParams {
    int width = 0;
    int height = 0;
    int count = 0; // 0..8
    PlacedLayerParams layers[8];
};

// Draws the layers over transparent black into dst (width x height BGRA).
void composePlaced(const PlacedParams& params, const Picture& page, std::uint8_t* dst, std::size_t dstStride,
                   RowPool* pool);

struct TransitionKernelParams {
    int width = 0;
    int height = 0;
    int kind = 0;
    int pattern = 0;
    float position = 0.0f; // each of these 0..1
    float softness = 0.0f;
    float border = 0.0f;
    float fade = 0.0f;
    float borderColor[4] = {0, 0, 0, 1}; // r, g, b, a
    float dipColor[4] = {0, 0, 0, 1};
    bool reverse = false;
    bool opaque = false;
    Picture a; // data null: opaque black
    Picture b;
    int layerCount = 0;
    Picture layers[8];
    float levels[8] = {}; // above 0, at most 1
};

void composeTransition(const TransitionKernelParams& params, std::uint8_t* dst, std::size_t dstStride, RowPool* pool);

// Scratch tables of the picture kernels, kept by a surface so that its
// pictures do not allocate once they have their size.
struct PictureScratch {
    AxisTaps columns;
    AxisTaps rows;
    AxisTaps chromaColumns;
    AxisTaps chromaRows;
    std::vector<float> source; // converted source pixels, premultiplied, 0..1
};

// Where a picture is drawn: src (in source pixels) into dst (in target
// pixels); outside dst the frame gets the bar colour.
struct BlitParams {
    int width = 0; // the target
    int height = 0;
    int srcX = 0, srcY = 0, srcWidth = 0, srcHeight = 0;
    int dstX = 0, dstY = 0, dstWidth = 0, dstHeight = 0;
};

// A premultiplied BGRA(X) picture, area-filtered into place.
void blitPicture(const Picture& src, bool srcHasAlpha, bool forceOpaque, const BlitParams& params, std::uint8_t* dst,
                 std::size_t dstStride, PictureScratch& scratch, RowPool* pool);

// Two planes of a decoded picture: luma and interleaved Cb Cr at half size.
struct VideoPlanes {
    const std::uint8_t* luma = nullptr;
    std::size_t lumaStride = 0;
    const std::uint8_t* chroma = nullptr;
    std::size_t chromaStride = 0;
    int width = 0; // the luma texture's size
    int height = 0;
    bool sixteenBit = false; // P010: 16-bit words with the code in the high bits
};

// rows act on codes / 255 (8-bit) or / 65535 (16-bit words). Opaque output.
void drawVideo(const VideoPlanes& planes, const float rows[3][4], const BlitParams& params, std::uint8_t* dst,
               std::size_t dstStride, PictureScratch& scratch, RowPool* pool);

struct PackedPicture {
    scanout::PixelFormat format = scanout::PixelFormat::BGRA;
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    const std::uint8_t* alpha = nullptr; // UYVA: the alpha plane, width bytes a row
    int width = 0;
    int height = 0;
    bool straightAlpha = false;
    bool opaque = false;
};

// rows act on 8-bit codes / 255. Exact at one to one.
void drawPacked(const PackedPicture& src, const float rows[3][4], const BlitParams& params, std::uint8_t* dst,
                std::size_t dstStride, PictureScratch& scratch, RowPool* pool);

} // namespace qn::capture
