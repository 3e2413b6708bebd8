#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <qn/capture/GpuContext.h>
#include <qn/scanout/FrameView.h>
#include <qn/scanout/VideoFrames.h>

namespace qn::capture {

// Receives a converted picture; runs on the calling thread and must not keep
// view.data after it returns. A non-owning reference to the caller's function
// object (a lambda, a std::function...), so that handing a sink over never
// allocates; it is meant as a parameter and must not outlive the object.
class FrameSink {
public:
    FrameSink() = default;

    template <typename F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FrameSink> &&
                 std::is_invocable_v<std::remove_reference_t<F>&, const scanout::FrameView&>)
    FrameSink(F&& fn) // NOLINT: implicit, like std::function
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(fn)))),
          call_([](void* object, const scanout::FrameView& view) {
              (*static_cast<std::remove_reference_t<F>*>(object))(view);
          }) {}

    explicit operator bool() const { return call_ != nullptr; }
    void operator()(const scanout::FrameView& view) const { call_(object_, view); }

private:
    void* object_ = nullptr;
    void (*call_)(void*, const scanout::FrameView&) = nullptr;
};

class FrameSurface;

using scanout::FitMode;

// The part of a captured picture to show, in texels, and how it fits the
// surface. opaque: the source's alpha is ignored and bars are black.
struct CaptureRegion {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    FitMode fit = FitMode::Fit;
    bool opaque = false;
};

// A captured picture in memory (the capture's texture here): BGRA rows, or
// BGRX rows whose fourth byte carries nothing, as X11 shared memory gives them.
struct CaptureTexture {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    std::size_t stride = 0;
    bool hasAlpha = true; // false: BGRX, every texel opaque
};

// A mask of a placed layer: a picture (a frame of a sprite sheet, or a whole
// picture) or a shape, a quad with one level inside and another outside.
struct PlacedMask {
    FrameSurface* surface = nullptr; // the mask picture; shapes have none
    // Row-major: target pixel position to 0..1 within the mask's frame.
    float transform[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float rect[4] = {0, 0, 1, 1}; // left, top, right, bottom of the frame in its texture, 0..1
    bool inverted = false;
    bool shape = false;
    float inside = 1.0f;
    float outside = 0.0f;
};

// One layer of a composition, drawn over those before it.
struct PlacedLayer {
    FrameSurface* surface = nullptr; // null: the page itself
    // Row-major: target pixel position (x, y, 1) to a homogeneous layer pixel
    // position (the inverse of the placement, perspective allowed).
    float transform[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float opacity = 1.0f;
    float radius = 0.0f; // corner radius in layer pixels
    PlacedMask masks[2];
};

// A two-source transition. kind: 0 mix, 1 dip, 2 wipe, 3 push, 4 slide;
// pattern: the wipe pattern, or the side B comes in from (0 left, 1 right,
// 2 bottom, 3 top); colours 0xRRGGBB.
struct TransitionParams {
    int kind = 0;
    float position = 0.0f; // 0 = A, 1 = B
    int pattern = 0;
    bool reverse = false;
    float softness = 0.0f;
    float border = 0.0f;
    int borderColor = 0;
    int dipColor = 0;
    float fade = 0.0f; // to black
    bool opaque = false; // transparency becomes black
};

struct KeyedLayer {
    FrameSurface* surface = nullptr;
    float level = 1.0f;
};

// One picture of a fixed size (the frame, premultiplied BGRA) with two output
// pictures, one per video field, from which conversions and presenters read.
class FrameSurface {
public:
    virtual ~FrameSurface() = default;

    // The drawing operations below return false on a surface that cannot
    // draw (wrappers that forward only what they need).

    // A captured picture scaled and placed by the region's fit.
    virtual bool setCaptureTexture(const CaptureTexture& texture, const CaptureRegion& region);
    // The planes of a decoded picture (holder: NV12 or P010), placed by fit.
    virtual bool setVideoFrame(const scanout::GpuVideoFrame& frame, FitMode fit);
    // A packed picture in memory (BGRA, UYVY, UYVA), placed by fit.
    virtual bool setPicture(const scanout::InputVideoFrame& frame, FitMode fit);
    // Transparent black; counts as a picture.
    virtual void clear() = 0;
    // Premultiplied BGRA rows. A larger picture is cut to the surface, a
    // smaller one leaves the rest of the frame as it was.
    virtual bool writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) = 0;
    // Copies the frame into the output picture of field & 1.
    virtual void copyToField(int field) = 0;
    // Draws up to 8 layers (count is limited to 0..8) into the output picture
    // of field & 1, the first at the bottom; a layer whose surface is null
    // stands for this frame (the page). Readers see composed pictures until
    // the next copyToField.
    virtual bool composeToField(int field, const PlacedLayer* layers, int count);
    // Composes another surface of the same size (its frame as the page) with
    // placed layers into this frame.
    virtual bool composeFrom(FrameSurface* source, const PlacedLayer* layers, int count);
    // A transition from a to b with up to 8 keyed layers over it, into this frame.
    virtual bool compose(FrameSurface* a, FrameSurface* b, const TransitionParams& params, const KeyedLayer* layers,
                         int count);
    // Packs the output picture in the asked format and hands it to sink.
    virtual bool convert(const scanout::FrameFormat& format, std::uint64_t frameNumber, const FrameSink& sink,
                         const scanout::ConvertOptions& options) = 0;
    // A downscaled opaque BGRA picture of the whole frame.
    virtual bool preview(int width, int height, const FrameSink& sink, bool checkerboard) = 0;

    virtual std::uint64_t frameCount() const = 0;
    virtual std::uint64_t lateReadbacks() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
};

inline constexpr int kMaxSurfaceSize = 16384;

// Null with *error set when the context is not usable for surfaces or the size
// is not valid: width at least 4 and a multiple of 4, height at least 2,
// neither above kMaxSurfaceSize.
std::unique_ptr<FrameSurface> createFrameSurface(std::shared_ptr<GpuContext> context, int width, int height,
                                                 bool rec709, std::string* error = nullptr);

} // namespace qn::capture
