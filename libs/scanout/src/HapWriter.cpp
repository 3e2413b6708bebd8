#include <qn/scanout/HapWriter.h>

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
#include <libavutil/rational.h>
}

#include <qn/scanout/Ffmpeg.h>

namespace qn::scanout {
namespace {

bool fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return false;
}

AVCodecContext* openEncoder(const AVCodec* codec, int width, int height, double fps, bool alpha, int chunks,
                            bool globalHeader, int& result) {
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context) {
        result = AVERROR(ENOMEM);
        return nullptr;
    }
    context->width = width;
    context->height = height;
    context->pix_fmt = AV_PIX_FMT_RGBA;
    context->framerate = av_d2q(fps > 0 ? fps : 50.0, 100000);
    context->time_base = av_inv_q(context->framerate);
    context->thread_count = 0;
    context->thread_type = FF_THREAD_SLICE;
    if (globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format", alpha ? "hap_alpha" : "hap", 0);
    av_dict_set(&options, "compressor", "snappy", 0);
    av_dict_set(&options, "chunks", chunks == 4 ? "4" : "1", 0);
    result = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    if (result < 0) avcodec_free_context(&context);
    return context;
}

// Takes packets until the encoder wants more input or has ended.
bool writePackets(HapWriter& w, std::string* error) {
    for (;;) {
        int r = avcodec_receive_packet(w.encoder, w.packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return fail(error, "HAP: " + ffmpegErrorText(r));
        // One picture per packet; without a duration QuickTime drops the last picture.
        if (w.packet->duration <= 0) w.packet->duration = 1;
        av_packet_rescale_ts(w.packet, w.encoder->time_base, w.stream->time_base);
        w.packet->stream_index = w.stream->index;
        r = av_interleaved_write_frame(w.format, w.packet);
        if (r < 0) return fail(error, "writing: " + ffmpegErrorText(r));
    }
}

} // namespace

HapWriter::~HapWriter() {
    if (fileOpened && format && format->pb) avio_closep(&format->pb);
    avformat_free_context(format);
    avcodec_free_context(&encoder);
    av_frame_free(&picture);
    av_packet_free(&packet);
}

bool hapAvailable() {
    return avcodec_find_encoder(AV_CODEC_ID_HAP) && avcodec_find_decoder(AV_CODEC_ID_HAP);
}

bool openHapWriter(std::unique_ptr<HapWriter>& writer, const std::string& path, std::int32_t width,
                   std::int32_t height, double fps, bool alpha, std::string* error) {
    initFfmpeg();
    writer = std::make_unique<HapWriter>();
    auto failed = [&](std::string text) {
        writer.reset();
        return fail(error, std::move(text));
    };
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_HAP);
    if (!codec) return failed("this FFmpeg has no HAP encoder");
    if (width <= 0 || height <= 0 || width % 4 != 0 || height % 4 != 0)
        return failed("HAP needs a size in steps of 4 pixels");
    HapWriter& w = *writer;
    if (avformat_alloc_output_context2(&w.format, nullptr, "mov", path.c_str()) < 0 || !w.format)
        return failed("no QuickTime muxer");
    const bool globalHeader = w.format->oformat->flags & AVFMT_GLOBALHEADER;
    int result = 0;
    w.encoder = openEncoder(codec, width, height, fps, alpha, 4, globalHeader, result);
    if (!w.encoder) w.encoder = openEncoder(codec, width, height, fps, alpha, 1, globalHeader, result);
    if (!w.encoder) return failed("HAP encoder: " + ffmpegErrorText(result));
    w.stream = avformat_new_stream(w.format, nullptr);
    if (!w.stream) return failed("out of memory");
    result = avcodec_parameters_from_context(w.stream->codecpar, w.encoder);
    if (result < 0) return failed("HAP encoder: " + ffmpegErrorText(result));
    w.stream->time_base = w.encoder->time_base;
    result = avio_open(&w.format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) return failed("cannot write " + path + ": " + ffmpegErrorText(result));
    w.fileOpened = true;
    result = avformat_write_header(w.format, nullptr);
    if (result < 0) return failed("QuickTime header: " + ffmpegErrorText(result));
    w.picture = av_frame_alloc();
    w.packet = av_packet_alloc();
    if (!w.picture || !w.packet) return failed("out of memory");
    w.picture->format = AV_PIX_FMT_RGBA;
    w.picture->width = width;
    w.picture->height = height;
    if (av_frame_get_buffer(w.picture, 0) < 0) return failed("out of memory");
    return true;
}

bool writeHapFrame(std::unique_ptr<HapWriter>& writer, const std::uint8_t* bgra, std::size_t stride,
                   std::string* error) {
    if (!writer || !bgra || av_frame_make_writable(writer->picture) < 0) return false;
    HapWriter& w = *writer;
    const int width = w.picture->width;
    for (int y = 0; y < w.picture->height; ++y) {
        const std::uint8_t* in = bgra + std::size_t(y) * stride;
        std::uint8_t* out = w.picture->data[0] + std::ptrdiff_t(y) * w.picture->linesize[0];
        for (int x = 0; x < width; ++x, in += 4, out += 4) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = in[3];
        }
    }
    w.picture->pts = w.nextPts++;
    const int r = avcodec_send_frame(w.encoder, w.picture);
    if (r < 0) return fail(error, "HAP: " + ffmpegErrorText(r));
    return writePackets(w, error);
}

bool finishHapWriter(std::unique_ptr<HapWriter>& writer, std::string* error) {
    if (!writer) return false;
    HapWriter& w = *writer;
    bool ok = true;
    avcodec_send_frame(w.encoder, nullptr);
    if (!writePackets(w, error)) ok = false;
    const int r = av_write_trailer(w.format);
    if (r < 0) ok = fail(error, "QuickTime trailer: " + ffmpegErrorText(r));
    writer.reset();
    return ok;
}

std::optional<VideoFileInfo> probeVideoFile(const std::string& path, std::string* error) {
    initFfmpeg();
    AVFormatContext* format = nullptr;
    int r = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        fail(error, "cannot open the file: " + ffmpegErrorText(r));
        return std::nullopt;
    }
    struct Closer {
        AVFormatContext*& f;
        ~Closer() { avformat_close_input(&f); }
    } closer{format};
    if (avformat_find_stream_info(format, nullptr) < 0) {
        fail(error, "not a media file");
        return std::nullopt;
    }
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        fail(error, "the file has no picture");
        return std::nullopt;
    }
    const AVStream* stream = format->streams[index];
    VideoFileInfo info;
    info.codec = avcodec_get_name(stream->codecpar->codec_id);
    info.width = stream->codecpar->width;
    info.height = stream->codecpar->height;
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0) rate = stream->r_frame_rate;
    info.fps = rate.num > 0 && rate.den > 0 ? double(rate.num) / rate.den : 0.0;
    info.duration = format->duration > 0 ? double(format->duration) / 1000000.0 : 0.0;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(AVPixelFormat(stream->codecpar->format));
    info.alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    return info;
}

} // namespace qn::scanout
