// Captures, decoded video and packed pictures drawn into a CPU frame surface
// by a fit. Each fills the back buffer and swaps it in, like writePixels.

#include <algorithm>
#include <cmath>
#include <new>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <qn/capture/PictureFit.h>

#include "CpuFrameSurface.h"

namespace qn::capture {

namespace {

BlitParams blitParams(int width, int height, const PixelRect& src, const PixelRect& dst) {
    BlitParams p;
    p.width = width;
    p.height = height;
    p.srcX = src.x;
    p.srcY = src.y;
    p.srcWidth = src.width;
    p.srcHeight = src.height;
    p.dstX = dst.x;
    p.dstY = dst.y;
    p.dstWidth = dst.width;
    p.dstHeight = dst.height;
    return p;
}

void rowsOf(const YccRows& y, float out[3][4]) {
    std::copy(y.r, y.r + 4, out[0]);
    std::copy(y.g, y.g + 4, out[1]);
    std::copy(y.b, y.b + 4, out[2]);
}

// Half away from zero, at least 1, within int.
int scaled(int size, double s) {
    return static_cast<int>(std::clamp(std::round(size * s), 1.0, 2147483647.0));
}

} // namespace

bool CpuFrameSurface::setCaptureTexture(const CaptureTexture& texture, const CaptureRegion& region) {
    if (!texture.data || texture.width <= 0 || texture.height <= 0 || region.width <= 0 || region.height <= 0) {
        return false;
    }
    if (texture.stride < static_cast<std::size_t>(texture.width) * 4) return false;
    PixelRect dst{0, 0, width_, height_};
    if (region.fit == FitMode::Fit) {
        const double s = std::min(static_cast<double>(width_) / region.width,
                                  static_cast<double>(height_) / region.height);
        dst.width = scaled(region.width, s);
        dst.height = scaled(region.height, s);
    } else if (region.fit == FitMode::None) {
        dst.width = region.width;
        dst.height = region.height;
    }
    dst.x = static_cast<int>((static_cast<long long>(width_) - dst.width) / 2);
    dst.y = static_cast<int>((static_cast<long long>(height_) - dst.height) / 2);
    const PixelRect src{region.x, region.y, region.width, region.height};
    const Picture pic{texture.data, texture.width, texture.height, texture.stride};
    return drawPicture([&](std::uint8_t* back) {
        blitPicture(pic, texture.hasAlpha, region.opaque, blitParams(width_, height_, src, dst), back, rowBytes_,
                    pictureScratch_, &context_->pool());
    });
}

bool CpuFrameSurface::setVideoFrame(const scanout::GpuVideoFrame& frame, FitMode fit) {
    const AVFrame* f = frame.holder.get();
    if (!f || frame.width <= 0 || frame.height <= 0 || f->width <= 0 || f->height <= 0) return false;
    const bool p010 = f->format == AV_PIX_FMT_P010LE;
    if (!p010 && f->format != AV_PIX_FMT_NV12) return false;
    if (p010 != frame.tenBit) return false;
    if (!f->data[0] || !f->data[1] || f->linesize[0] <= 0 || f->linesize[1] <= 0) return false;
    const int bytes = p010 ? 2 : 1;
    if (f->linesize[0] < f->width * bytes || f->linesize[1] < ((f->width + 1) / 2) * 2 * bytes) return false;

    VideoPlanes planes;
    planes.luma = f->data[0];
    planes.lumaStride = static_cast<std::size_t>(f->linesize[0]);
    planes.chroma = f->data[1];
    planes.chromaStride = static_cast<std::size_t>(f->linesize[1]);
    planes.width = f->width;
    planes.height = f->height;
    planes.sixteenBit = p010;
    const FitRects fitted = fitRects(frame.width, frame.height, width_, height_, fit);
    float rows[3][4];
    rowsOf(yccToRgbRows(frame.isBt709, frame.tenBit, frame.fullRange), rows);
    return drawPicture([&](std::uint8_t* back) {
        drawVideo(planes, rows, blitParams(width_, height_, fitted.source, fitted.target), back, rowBytes_,
                  pictureScratch_, &context_->pool());
    });
}

bool CpuFrameSurface::setPicture(const scanout::InputVideoFrame& frame, FitMode fit) {
    if (!frame.data || frame.width <= 0 || frame.height <= 0) return false;
    const bool packed = frame.format == scanout::PixelFormat::UYVY || frame.format == scanout::PixelFormat::UYVA;
    if (packed && frame.width % 2 != 0) return false;
    if (!packed && frame.format != scanout::PixelFormat::BGRA) return false;
    const std::int64_t rowBytes = static_cast<std::int64_t>(frame.width) * (packed ? 2 : 4);
    if (frame.stride < rowBytes) return false;
    // A producer that states its size must hold all the rows (and the alpha plane).
    const std::int64_t needed = static_cast<std::int64_t>(frame.height) *
                                (frame.stride + (frame.format == scanout::PixelFormat::UYVA ? frame.width : 0));
    if (frame.size > 0 && frame.size < needed) return false;

    PackedPicture pic;
    pic.format = frame.format;
    pic.data = frame.data;
    pic.stride = static_cast<std::size_t>(frame.stride);
    pic.width = frame.width;
    pic.height = frame.height;
    pic.straightAlpha = frame.straightAlpha;
    pic.opaque = frame.opaque;
    if (frame.format == scanout::PixelFormat::UYVA) pic.alpha = frame.data + pic.stride * frame.height;
    const FitRects fitted = fitRects(frame.width, frame.height, width_, height_, fit);
    float rows[3][4];
    rowsOf(yccToRgbRows(frame.bt709, false, false), rows);
    return drawPicture([&](std::uint8_t* back) {
        drawPacked(pic, rows, blitParams(width_, height_, fitted.source, fitted.target), back, rowBytes_,
                   pictureScratch_, &context_->pool());
    });
}

} // namespace qn::capture
