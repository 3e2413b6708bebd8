#pragma once

// The picture records that inputs and decoders hand to the rendering layer.
// They live in the lowest library so that frame surfaces can take them.

#include <cstdint>
#include <memory>

#include <qn/scanout/FrameRate.h>
#include <qn/scanout/FrameView.h>

struct AVFrame;

namespace qn::scanout {

// One picture from an input; the producer owns the pixels, valid only during the callback.
struct InputVideoFrame {
    PixelFormat format = PixelFormat::UYVY;
    std::int32_t width = 0;
    std::int32_t height = 0; // the whole frame, both fields
    const std::uint8_t* data = nullptr;
    // height * stride, or height * (stride + width) for UYVA (alpha plane after the rows)
    std::int64_t size = 0;
    std::int64_t stride = 0;
    std::int64_t sequence = 0; // 0 for the first picture after start
    bool straightAlpha = false;
    bool opaque = false;     // alpha carries nothing: treat as full
    std::int32_t bt709 = 1;  // 0: Rec. 601
    FrameRate rate{50, 1};   // frames, not fields
    bool interlaced = false;
};

// A decoded picture that stays on the GPU. Nothing produces one on this
// platform (pictures are copied to memory), but the record keeps its shape;
// frame surfaces read the NV12 or P010 planes of holder.
struct GpuVideoFrame {
    void* texture = nullptr; // not owned
    std::int32_t slice = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool tenBit = false;
    std::int32_t isBt709 = 1;
    bool fullRange = false;
    FrameRate rate{50, 1};
    std::int64_t sequence = 0;
    std::shared_ptr<AVFrame> holder;
};

} // namespace qn::scanout
