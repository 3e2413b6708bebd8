#include "qn/scanout/PictureEncoding.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <png.h>

namespace qn::scanout {

namespace {

bool usable(const FrameView& p) {
    if (p.format != PixelFormat::BGRA || !p.data || p.width <= 0 || p.height <= 0) return false;
    const std::size_t rowBytes = static_cast<std::size_t>(p.width) * 4;
    if (p.stride < rowBytes) return false;
    return p.size >= p.stride * static_cast<std::size_t>(p.height - 1) + rowBytes;
}

const std::uint8_t* row(const FrameView& p, int y) { return p.data + p.stride * static_cast<std::size_t>(y); }

// Area-averaging downscale, one output row at a time, so no scaled copy of
// the whole picture is made. Weights are the overlap of each source pixel
// with the output pixel's footprint.
class AreaScaler {
public:
    AreaScaler(const FrameView& src, int width, int height)
        : src_(src), width_(width), height_(height), accum_(static_cast<std::size_t>(width) * 3),
          line_(static_cast<std::size_t>(width) * 3), out_(static_cast<std::size_t>(width) * 4) {
        const double scale = static_cast<double>(src.width) / width;
        for (int x = 0; x < width; ++x) {
            const double x0 = x * scale, x1 = (x + 1) * scale;
            Span span;
            span.first = static_cast<int>(std::floor(x0));
            const int last = std::min(src.width - 1, static_cast<int>(std::ceil(x1)) - 1);
            for (int sx = span.first; sx <= last; ++sx) {
                const double w = std::min(x1, sx + 1.0) - std::max(x0, static_cast<double>(sx));
                span.weights.push_back(static_cast<float>(w / scale));
            }
            spans_.push_back(std::move(span));
        }
    }

    // Output row y as BGRX bytes.
    const std::uint8_t* scaledRow(int y) {
        const double scale = static_cast<double>(src_.height) / height_;
        const double y0 = y * scale, y1 = (y + 1) * scale;
        std::fill(accum_.begin(), accum_.end(), 0.0f);
        const int first = static_cast<int>(std::floor(y0));
        const int last = std::min(src_.height - 1, static_cast<int>(std::ceil(y1)) - 1);
        for (int sy = first; sy <= last; ++sy) {
            const float wy = static_cast<float>((std::min(y1, sy + 1.0) - std::max(y0, static_cast<double>(sy))) / scale);
            horizontal(row(src_, sy));
            for (std::size_t i = 0; i < accum_.size(); ++i) accum_[i] += wy * line_[i];
        }
        for (int x = 0; x < width_; ++x)
            for (int c = 0; c < 3; ++c)
                out_[x * 4 + c] = static_cast<std::uint8_t>(std::clamp(accum_[x * 3 + c] + 0.5f, 0.0f, 255.0f));
        return out_.data();
    }

private:
    struct Span {
        int first = 0;
        std::vector<float> weights;
    };

    void horizontal(const std::uint8_t* s) {
        for (int x = 0; x < width_; ++x) {
            const Span& span = spans_[x];
            float b = 0, g = 0, r = 0;
            const std::uint8_t* p = s + span.first * 4;
            for (float w : span.weights) {
                b += w * p[0];
                g += w * p[1];
                r += w * p[2];
                p += 4;
            }
            line_[x * 3] = b;
            line_[x * 3 + 1] = g;
            line_[x * 3 + 2] = r;
        }
    }

    const FrameView& src_;
    int width_, height_;
    std::vector<Span> spans_;
    std::vector<float> accum_, line_;
    std::vector<std::uint8_t> out_;
};

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) {
    auto* err = reinterpret_cast<JpegError*>(info->err);
    std::longjmp(err->jump, 1);
}

void jpegSilence(j_common_ptr, int) {}

} // namespace

namespace {

struct JpegJob {
    const FrameView* picture = nullptr;
    AreaScaler* scaler = nullptr;
    int width = 0;
    int height = 0;
    int quality = 0;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

// Kept apart so that nothing the longjmp could clobber lives in its frame.
bool compressJpeg(JpegJob* job) {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.emit_message = jpegSilence;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &job->buffer, &job->size);
    cinfo.image_width = static_cast<JDIMENSION>(job->width);
    cinfo.image_height = static_cast<JDIMENSION>(job->height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, job->quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        JSAMPROW rowPointer = const_cast<JSAMPROW>(job->scaler ? job->scaler->scaledRow(y) : row(*job->picture, y));
        jpeg_write_scanlines(&cinfo, &rowPointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

std::vector<std::uint8_t> encodeJpeg(const FrameView& picture, int width, float quality) {
    if (!usable(picture)) return {};
    JpegJob job;
    job.picture = &picture;
    job.width = picture.width;
    job.height = picture.height;
    std::unique_ptr<AreaScaler> scaler;
    if (width > 0 && width < picture.width) {
        job.width = width;
        job.height = std::max(1, static_cast<int>(static_cast<double>(width) * picture.height / picture.width));
        scaler = std::make_unique<AreaScaler>(picture, job.width, job.height);
        job.scaler = scaler.get();
    }
    job.quality = std::clamp(static_cast<int>(std::lround(std::clamp(quality, 0.0f, 1.0f) * 100.0f)), 1, 100);
    std::vector<std::uint8_t> result;
    if (compressJpeg(&job)) result.assign(job.buffer, job.buffer + job.size);
    std::free(job.buffer);
    return result;
}

namespace {

void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void pngWarning(png_structp, png_const_charp) {}

} // namespace

std::vector<std::uint8_t> encodePng(const FrameView& picture) {
    if (!usable(picture)) return {};
    auto* result = new std::vector<std::uint8_t>;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) {
        delete result;
        return {};
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        delete result;
        return {};
    }
    png_set_write_fn(png, result, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_set_bgr(png);
    for (int y = 0; y < picture.height; ++y) png_write_row(png, const_cast<png_bytep>(row(picture, y)));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::vector<std::uint8_t> out = std::move(*result);
    delete result;
    return out;
}

} // namespace qn::scanout
