#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <qn/capture/GpuContext.h>
#include <qn/scanout/FrameView.h>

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

// One picture of a fixed size (the frame, premultiplied BGRA) with two output
// pictures, one per video field, from which conversions and presenters read.
class FrameSurface {
public:
    virtual ~FrameSurface() = default;

    // Transparent black; counts as a picture.
    virtual void clear() = 0;
    // Premultiplied BGRA rows. A larger picture is cut to the surface, a
    // smaller one leaves the rest of the frame as it was.
    virtual bool writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) = 0;
    // Copies the frame into the output picture of field & 1.
    virtual void copyToField(int field) = 0;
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
