#include "WebcamPictures.h"

#include <linux/videodev2.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace qn::capture::detail {

struct WebcamPictures::Codec {
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* scaler = nullptr;
    int scalerFormat = -1, scalerWidth = 0, scalerHeight = 0;

    ~Codec() {
        sws_freeContext(scaler);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&decoder);
    }

    SwsContext* scalerFor(AVPixelFormat format, int width, int height) {
        if (!scaler || scalerFormat != format || scalerWidth != width || scalerHeight != height) {
            sws_freeContext(scaler);
            // JPEG's full-range formats, named as such (the "J" ones are deprecated).
            AVPixelFormat source = format;
            bool fullRange = false;
            if (format == AV_PIX_FMT_YUVJ420P) source = AV_PIX_FMT_YUV420P, fullRange = true;
            if (format == AV_PIX_FMT_YUVJ422P) source = AV_PIX_FMT_YUV422P, fullRange = true;
            if (format == AV_PIX_FMT_YUVJ444P) source = AV_PIX_FMT_YUV444P, fullRange = true;
            scaler = sws_getContext(width, height, source, width, height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr,
                                    nullptr, nullptr);
            if (scaler && fullRange) {
                const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
                sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 1, 0, 1 << 16, 1 << 16);
            }
            scalerFormat = format;
            scalerWidth = width;
            scalerHeight = height;
        }
        return scaler;
    }

    bool openDecoder() {
        if (decoder) return true;
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
        if (!codec) return false;
        decoder = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!decoder || !packet || !frame) return false;
        decoder->thread_count = 1;
        return avcodec_open2(decoder, codec, nullptr) == 0;
    }
};

WebcamPictures::WebcamPictures() : codec_(std::make_unique<Codec>()) {}
WebcamPictures::~WebcamPictures() = default;

bool WebcamPictures::convert(std::uint32_t fourcc, const std::uint8_t* data, std::size_t bytes, std::int32_t width,
                             std::int32_t height, std::int64_t bytesPerLine) {
    if (width <= 0 || height <= 0 || !data) return false;
    bgra_.resize(std::size_t(width) * 4 * std::size_t(height));
    std::uint8_t* out[4] = {bgra_.data(), nullptr, nullptr, nullptr};
    int outStride[4] = {width * 4, 0, 0, 0};
    const std::size_t rows = std::size_t(height);

    if (fourcc == V4L2_PIX_FMT_YUYV) {
        const std::int64_t pitch = bytesPerLine > 0 ? bytesPerLine : std::int64_t(width) * 2;
        if (pitch < std::int64_t(width) * 2 || bytes < std::size_t(pitch) * rows) return false;
        const std::uint8_t* in[4] = {data, nullptr, nullptr, nullptr};
        const int inStride[4] = {static_cast<int>(pitch), 0, 0, 0};
        SwsContext* s = codec_->scalerFor(AV_PIX_FMT_YUYV422, width, height);
        return s && sws_scale(s, in, inStride, 0, height, out, outStride) == height;
    }
    if (fourcc == V4L2_PIX_FMT_NV12) {
        const std::int64_t pitch = bytesPerLine > 0 ? bytesPerLine : width;
        if (pitch < width || bytes < std::size_t(pitch) * (rows + (rows + 1) / 2)) return false;
        const std::uint8_t* in[4] = {data, data + pitch * height, nullptr, nullptr};
        const int inStride[4] = {static_cast<int>(pitch), static_cast<int>(pitch), 0, 0};
        SwsContext* s = codec_->scalerFor(AV_PIX_FMT_NV12, width, height);
        return s && sws_scale(s, in, inStride, 0, height, out, outStride) == height;
    }
    if (fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG) {
        if (!codec_->openDecoder()) return false;
        codec_->packet->data = const_cast<std::uint8_t*>(data);
        codec_->packet->size = static_cast<int>(bytes);
        if (avcodec_send_packet(codec_->decoder, codec_->packet) < 0) return false;
        if (avcodec_receive_frame(codec_->decoder, codec_->frame) < 0) return false;
        AVFrame* f = codec_->frame;
        // A picture of another size than announced is not this mode's.
        const bool fits = f->width == width && f->height == height;
        bool ok = false;
        if (fits) {
            SwsContext* s = codec_->scalerFor(static_cast<AVPixelFormat>(f->format), width, height);
            ok = s && sws_scale(s, f->data, f->linesize, 0, height, out, outStride) == height;
        }
        av_frame_unref(f);
        return ok;
    }
    return false;
}

} // namespace qn::capture::detail
