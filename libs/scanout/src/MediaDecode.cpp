#include <qn/scanout/MediaDecode.h>

#include <cmath>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <qn/scanout/Ffmpeg.h>

#include "SeekLanding.h"

namespace qn::scanout {
namespace {

// One video stream of a file opened for decoding its pictures.
struct PictureReader {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* last = nullptr; // the picture before `frame`
    AVPacket* packet = nullptr;
    SwsContext* scaler = nullptr;
    double startTime = 0.0;
    double duration = 0.0;
    bool endOfFile = false;

    ~PictureReader() {
        sws_freeContext(scaler);
        av_packet_free(&packet);
        av_frame_free(&last);
        av_frame_free(&frame);
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
    }

    bool open(const std::string& path, std::string& error) {
        initFfmpeg();
        int r = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
        if (r < 0) {
            format = nullptr;
            error = "cannot open the file: " + ffmpegErrorText(r);
            return false;
        }
        r = avformat_find_stream_info(format, nullptr);
        if (r < 0) {
            error = "not a media file: " + ffmpegErrorText(r);
            return false;
        }
        const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0) {
            error = "the file has no picture";
            return false;
        }
        stream = format->streams[index];
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (static_cast<int>(i) != index) format->streams[i]->discard = AVDISCARD_ALL;
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec) {
            error = codecDisplayName(stream->codecpar->codec_id) + " video is not supported";
            return false;
        }
        decoder = avcodec_alloc_context3(codec);
        if (!decoder || avcodec_parameters_to_context(decoder, stream->codecpar) < 0) {
            error = "cannot open the video decoder";
            return false;
        }
        decoder->pkt_timebase = stream->time_base;
        decoder->thread_count = 0; // FFmpeg's choice
        if (avcodec_open2(decoder, codec, nullptr) < 0) {
            error = "cannot open the video decoder";
            return false;
        }
        if (format->start_time != AV_NOPTS_VALUE) startTime = format->start_time / double(AV_TIME_BASE);
        if (format->duration != AV_NOPTS_VALUE && format->duration >= 1)
            duration = format->duration / double(AV_TIME_BASE);
        frame = av_frame_alloc();
        last = av_frame_alloc();
        packet = av_packet_alloc();
        if (!frame || !last || !packet) {
            error = "cannot open the video decoder";
            return false;
        }
        return true;
    }

    // The next decoded picture in `frame`; false when there is none left.
    bool next() {
        for (;;) {
            const int r = avcodec_receive_frame(decoder, frame);
            if (r >= 0) return true;
            if (r != AVERROR(EAGAIN) || endOfFile) return false;
            if (av_read_frame(format, packet) < 0) {
                endOfFile = true;
                avcodec_send_packet(decoder, nullptr);
                continue;
            }
            if (packet->stream_index == stream->index) avcodec_send_packet(decoder, packet);
            av_packet_unref(packet);
        }
    }

    // Decoding starts again after a seek.
    void restart() {
        avcodec_flush_buffers(decoder);
        endOfFile = false;
    }

    // Seconds of the file, or `fallback` for a frame without stamps.
    double frameTime(double fallback) const {
        std::int64_t stamp = frame->best_effort_timestamp;
        if (stamp == AV_NOPTS_VALUE) stamp = frame->pts;
        if (stamp == AV_NOPTS_VALUE) return fallback;
        return stamp * av_q2d(stream->time_base) - startTime;
    }

    // The frame as straight BGRA, full range, at width x height.
    bool toPicture(int width, int height, MediaPicture& picture) {
        const auto source = static_cast<AVPixelFormat>(frame->format);
        // Accurate rounding and full chroma: otherwise a scaled picture comes out up to two codes darker.
        const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT;
        scaler = sws_getCachedContext(scaler, frame->width, frame->height, source, width, height, AV_PIX_FMT_BGRA,
                                      flags, nullptr, nullptr, nullptr);
        if (!scaler) return false;
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(source);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB)) {
            // Unspecified range counts as limited.
            const int* coefficients = sws_getCoefficients(frameUsesBt709(*frame) ? SWS_CS_ITU709 : SWS_CS_ITU601);
            const int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
            sws_setColorspaceDetails(scaler, coefficients, fullRange, coefficients, 1, 0, 1 << 16, 1 << 16);
        }
        picture.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
        std::uint8_t* dst[4] = {picture.pixels.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {width * 4, 0, 0, 0};
        if (sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, dst, dstStride) <= 0) return false;
        picture.width = width;
        picture.height = height;
        picture.sourceWidth = frame->width;
        picture.sourceHeight = frame->height;
        picture.duration = duration;
        picture.hasTransparency = false;
        for (std::size_t i = 3; i < picture.pixels.size(); i += 4) {
            if (picture.pixels[i] != 255) {
                picture.hasTransparency = true;
                break;
            }
        }
        return true;
    }
};

} // namespace

bool decodePictures(const std::string& path, const std::function<bool(const MediaPicture&)>& each, double* fps,
                    std::string* error) {
    if (fps) *fps = 0.0;
    PictureReader reader;
    std::string why;
    if (!reader.open(path, why)) {
        if (error) *error = why;
        return false;
    }
    if (fps) {
        const AVRational average = reader.stream->avg_frame_rate;
        const AVRational base = reader.stream->r_frame_rate;
        if (average.num > 0 && average.den > 0) *fps = av_q2d(average);
        else if (base.num > 0 && base.den > 0) *fps = av_q2d(base);
    }
    MediaPicture picture;
    while (reader.next()) {
        if (!reader.toPicture(reader.frame->width, reader.frame->height, picture)) {
            if (error) *error = "cannot convert the pictures";
            return false;
        }
        av_frame_unref(reader.frame);
        if (!each(picture)) break;
    }
    return true;
}

std::optional<MediaPicture> decodePictureAt(const std::string& path, double seconds, int width, std::string* error) {
    PictureReader reader;
    std::string why;
    if (!reader.open(path, why)) {
        if (error) *error = why;
        return std::nullopt;
    }
    if (seconds < 0) seconds = std::min(reader.duration * 0.1, 3.0);
    if (reader.duration > 0) seconds = std::max(0.0, std::min(seconds, reader.duration - 0.1));
    SeekLanding landing(reader.format, reader.startTime);
    if (seconds > 0) {
        landing.seek(seconds);
        reader.restart();
    }
    // The picture at the time, else the last one when the file ends before
    // it: a threaded decoder still holds several when the file has been read.
    bool taken = false;
    bool haveLast = false;
    for (int decoded = 0; decoded < 600;) {
        if (!reader.next()) {
            if (!landing.endedEarly()) break;
            landing.seekFurtherBack();
            reader.restart();
            continue;
        }
        ++decoded;
        const double time = reader.frameTime(seconds);
        if (landing.landedLate(time)) {
            landing.seekFurtherBack();
            reader.restart();
            av_frame_unref(reader.frame);
            haveLast = false;
            continue;
        }
        if (time + 0.001 >= seconds) {
            taken = true;
            break;
        }
        av_frame_unref(reader.last);
        av_frame_move_ref(reader.last, reader.frame);
        haveLast = true;
    }
    if (!taken && haveLast && reader.endOfFile) {
        av_frame_move_ref(reader.frame, reader.last);
        taken = true;
    }
    if (!taken) {
        if (error) *error = "no picture could be decoded";
        return std::nullopt;
    }
    int w = reader.frame->width;
    int h = reader.frame->height;
    if (width > 0 && width < w) {
        h = std::max(2, static_cast<int>(std::lround(static_cast<double>(reader.frame->height) * width / w)));
        w = width;
    }
    MediaPicture picture;
    if (!reader.toPicture(w, h, picture)) {
        if (error) *error = "cannot convert the picture";
        return std::nullopt;
    }
    return picture;
}

} // namespace qn::scanout
