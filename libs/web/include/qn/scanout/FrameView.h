#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::scanout {

// UYVA: the UYVY rows followed by one 8-bit alpha plane.
enum class PixelFormat : std::uint8_t { BGRA = 0, UYVY = 1, UYVA = 2 };

enum class FitMode : std::uint8_t { Fit = 0, Stretch = 1, None = 2 };

// What an output asks the conversion for; equal formats share one conversion.
struct FrameFormat {
    PixelFormat format = PixelFormat::BGRA;
    bool unpremultiply = false;
    bool interlaced = false;
    float flicker = 0.0f;

    bool operator==(const FrameFormat&) const = default;
};

struct ConvertOptions {
    bool weave = false;
    float flicker = 0.0f;
    int field = -1; // below 0: the whole frame
};

// A packed picture handed to a sink; data is valid only while the sink runs.
struct FrameView {
    PixelFormat format = PixelFormat::BGRA;
    int width = 0;
    int height = 0;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    std::size_t stride = 0;
    std::uint64_t frameNumber = 0;
};

} // namespace qn::scanout
