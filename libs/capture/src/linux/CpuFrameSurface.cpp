#include "CpuFrameSurface.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>
#include <qn/web/Log.h>

namespace qn::capture {

using scanout::FrameView;
using scanout::PixelFormat;

namespace {

constexpr const char* kInvalidSize = "invalid surface parameters (width must be a multiple of 4)";

void copyRows(RowPool& pool, std::uint8_t* dst, const std::uint8_t* src, std::size_t rowBytes, int rows) {
    pool.parallelRows(rows, [&](int first, int end) {
        std::memcpy(dst + first * rowBytes, src + first * rowBytes, (end - first) * rowBytes);
    });
}

// FrameFormat's own equality, except that a NaN flicker matches itself: a set
// per call would grow without end.
bool sameFormat(const scanout::FrameFormat& a, const scanout::FrameFormat& b) {
    const bool flickerSame = a.flicker == b.flicker || (std::isnan(a.flicker) && std::isnan(b.flicker));
    return a.format == b.format && a.unpremultiply == b.unpremultiply && a.interlaced == b.interlaced &&
           flickerSame;
}

} // namespace

CpuFrameSurface::CpuFrameSurface(std::shared_ptr<CpuContext> context, int width, int height, bool rec709)
    : context_(std::move(context)),
      width_(width),
      height_(height),
      rec709_(rec709),
      rowBytes_(static_cast<std::size_t>(width) * 4) {
    const std::size_t bytes = rowBytes_ * static_cast<std::size_t>(height);
    for (auto& f : frames_) f.assign(bytes, 0);
    for (auto& f : fields_) f.assign(bytes, 0);
}

Picture CpuFrameSurface::picture(const std::vector<std::uint8_t>& pixels) const {
    return Picture{pixels.data(), width_, height_, rowBytes_};
}

Picture CpuFrameSurface::outputPicture(int field) const {
    if (composed_.load()) return picture(composedPictures_[field < 0 ? 0 : field & 1]);
    if (field < 0) return framePicture();
    return picture(fields_[field & 1]);
}

bool CpuFrameSurface::ensureComposedPictures() {
    if (!composedPictures_[0].empty()) return true;
    try {
        for (auto& p : composedPictures_) p.assign(frames_[0].size(), 0);
        return true;
    } catch (const std::bad_alloc&) {
        for (auto& p : composedPictures_) std::vector<std::uint8_t>().swap(p);
        qn::logError("Cannot create the textures for placed layers");
        return false;
    }
}

void CpuFrameSurface::swapFrame() {
    std::unique_lock lock(pictureLock_);
    front_ ^= 1;
    frameCount_.fetch_add(1);
}

void CpuFrameSurface::clear() {
    std::lock_guard upload(uploadLock_);
    std::uint8_t* back = frames_[front_ ^ 1].data();
    context_->pool().parallelRows(height_, [&](int first, int end) {
        std::memset(back + first * rowBytes_, 0, (end - first) * rowBytes_);
    });
    swapFrame();
}

bool CpuFrameSurface::writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) {
    const int w = std::min(width_, width);
    const int h = std::min(height_, height);
    if (!bgra || w < 1 || h < 1) return false;
    const std::size_t paintBytes = static_cast<std::size_t>(w) * 4;
    // Rows that overlap would read past the end of the caller's picture.
    if (stride < paintBytes) return false;

    std::lock_guard upload(uploadLock_);
    const std::uint8_t* front = drawn_ ? nullptr : frames_[front_].data();
    std::uint8_t* back = frames_[front_ ^ 1].data();
    // One pass: the painted part from the caller, the rest kept from the
    // frame, or cleared after a drawn picture.
    context_->pool().parallelRows(height_, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
            std::uint8_t* row = back + y * rowBytes_;
            const std::size_t restAt = y < h ? paintBytes : 0;
            if (y < h) std::memcpy(row, bgra + y * stride, paintBytes);
            if (front) {
                std::memcpy(row + restAt, front + y * rowBytes_ + restAt, rowBytes_ - restAt);
            } else {
                std::memset(row + restAt, 0, rowBytes_ - restAt);
            }
        }
    });
    swapFrame();
    drawn_ = false;
    return true;
}

void CpuFrameSurface::copyToField(int field) {
    std::unique_lock lock(pictureLock_);
    copyRows(context_->pool(), fields_[field & 1].data(), frames_[front_].data(), rowBytes_, height_);
    composed_.store(false);
}

CpuFrameSurface::ReadbackSet* CpuFrameSurface::readbackSet(const scanout::FrameFormat& format) {
    for (auto& set : readbackSets_) {
        if (sameFormat(set.format, format)) return &set;
    }
    const std::size_t bytes = packedSize(format.format, width_, height_);
    try {
        readbackSets_.push_back(ReadbackSet{format, std::vector<std::uint8_t>(bytes)});
    } catch (const std::bad_alloc&) {
        qn::logError("Cannot create readback buffers ({} bytes)", bytes);
        return nullptr;
    }
    return &readbackSets_.back();
}

bool CpuFrameSurface::convert(const scanout::FrameFormat& format, std::uint64_t frameNumber, const FrameSink& sink,
                              const scanout::ConvertOptions& options) {
    switch (format.format) {
    case PixelFormat::BGRA:
    case PixelFormat::UYVY:
    case PixelFormat::UYVA: break;
    default: return false;
    }
    if (!sink) return false;

    std::lock_guard convertLock(convertLock_);
    ReadbackSet* set = readbackSet(format);
    if (!set) return false;

    PackParams params;
    params.format = format.format;
    params.unpremultiply = format.unpremultiply;
    params.weave = options.weave;
    // The flicker filter belongs to woven frames; "!(x > 0)" also catches NaN.
    params.flicker = options.weave && options.flicker > 0.0f ? std::min(options.flicker, 0.33f) : 0.0f;
    setColourCoefficients(params, rec709_);
    {
        std::shared_lock lock(pictureLock_);
        const Picture a = outputPicture(options.weave ? 0 : options.field);
        const Picture b = options.weave ? outputPicture(1) : a;
        packPicture(a, b, params, set->buffer.data(), &context_->pool());
    }
    FrameView view;
    view.format = format.format;
    view.width = width_;
    view.height = height_;
    view.data = set->buffer.data();
    view.size = set->buffer.size();
    view.stride = packedStride(format.format, width_);
    view.frameNumber = frameNumber;
    sink(view);
    return true;
}

bool CpuFrameSurface::preview(int width, int height, const FrameSink& sink, bool checkerboard) {
    if (!sink) return false;
    const int pw = std::min(std::max(width, 16), width_);
    const int ph = std::min(std::max(height, 16), height_);
    const std::size_t bytes = static_cast<std::size_t>(pw) * ph * 4;

    std::lock_guard previewLock(previewLock_);
    try {
        if (previewBuffer_.size() < bytes) previewBuffer_.resize(bytes);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const int checker = checkerboard ? std::max(6, pw / 80) : 0;
    {
        std::shared_lock lock(pictureLock_);
        previewPicture(outputPicture(-1), pw, ph, checker, previewBuffer_.data(), &context_->pool());
    }
    FrameView view;
    view.format = PixelFormat::BGRA;
    view.width = pw;
    view.height = ph;
    view.data = previewBuffer_.data();
    view.size = bytes;
    view.stride = static_cast<std::size_t>(pw) * 4;
    view.frameNumber = 0;
    sink(view);
    return true;
}

std::unique_ptr<FrameSurface> createFrameSurface(std::shared_ptr<GpuContext> context, int width, int height,
                                                 bool rec709, std::string* error) {
    auto fail = [&](std::string text) -> std::unique_ptr<FrameSurface> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    auto cpu = std::dynamic_pointer_cast<CpuContext>(context);
    if (!cpu || width < 4 || height < 2 || width % 4 != 0) return fail(kInvalidSize);
    if (width > kMaxSurfaceSize || height > kMaxSurfaceSize) {
        return fail(fmt::format("invalid surface parameters (at most {} pixels in either direction)",
                                kMaxSurfaceSize));
    }
    try {
        return std::make_unique<CpuFrameSurface>(std::move(cpu), width, height, rec709);
    } catch (const std::bad_alloc&) {
        return fail(fmt::format("not enough memory for a {}x{} surface", width, height));
    }
}

} // namespace qn::capture
