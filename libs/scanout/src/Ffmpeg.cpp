#include <qn/scanout/Ffmpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <qn/web/Log.h>
#include <qn/web/Text.h>

#include <qn/scanout/UrlText.h>

#include "linux/HardwareDevice.h"

namespace qn::scanout {
namespace {

void logCallback(void* context, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    // FFmpeg keeps the prefix state across the pieces of one line per caller.
    thread_local int printPrefix = 1;
    char line[1024];
    line[0] = '\0';
    av_log_format_line2(context, level, format, args, line, sizeof line, &printPrefix);
    std::size_t length = std::strlen(line);
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
    if (length == 0) return;
    const std::string_view text(line, length);
    // Its lines may name a stream with its password or secret in it.
    qn::log(level <= AV_LOG_FATAL ? LogLevel::warn : LogLevel::debug,
            fmt::format("FFmpeg: {}", maskStreamSecrets(text)));
}

} // namespace

void initFfmpeg() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_callback(logCallback);
        avformat_network_init();
        logInfo("FFmpeg {} loaded", av_version_info());
    });
}

std::string ffmpegErrorText(int code) {
    char text[64] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

std::string codecDisplayName(AVCodecID codec) {
    switch (codec) {
    case AV_CODEC_ID_MPEG2VIDEO: return "MPEG-2";
    case AV_CODEC_ID_MJPEG: return "MJPEG";
    case AV_CODEC_ID_H264: return "H.264";
    case AV_CODEC_ID_DNXHD: return "DNxHD";
    case AV_CODEC_ID_PRORES: return "ProRes";
    case AV_CODEC_ID_HEVC: return "H.265";
    case AV_CODEC_ID_PCM_MULAW: return "G.711 \xC2\xB5-law";
    case AV_CODEC_ID_PCM_ALAW: return "G.711 A-law";
    case AV_CODEC_ID_MP2: return "MP2";
    case AV_CODEC_ID_MP3: return "MP3";
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM: return "AAC";
    case AV_CODEC_ID_AC3: return "AC-3";
    case AV_CODEC_ID_OPUS: return "Opus";
    default: break;
    }
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(codec);
    std::string name = descriptor && descriptor->name ? descriptor->name : "unknown";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : char(c); });
    return name;
}

bool frameUsesBt709(const AVFrame& frame) {
    switch (frame.colorspace) {
    case AVCOL_SPC_BT709: return true;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M: return false;
    default: return frame.height >= 720;
    }
}

int scalerThreadCount(unsigned processors) {
    if (processors < 4) return 1;
    if (processors < 20) return int(processors / 4);
    return 4;
}

SwsContext* newSwsContext() {
    SwsContext* context = sws_alloc_context();
    if (!context) return nullptr;
    av_opt_set_int(context, "sws_flags", SWS_BILINEAR, 0);
    av_opt_set_int(context, "threads", scalerThreadCount(std::thread::hardware_concurrency()), 0);
    return context;
}

bool scaleInto(SwsContext* scaler, const AVFrame& frame, int width, int height, AVPixelFormat target,
               AVFrame*& converted) {
    if (!converted || converted->width != width || converted->height != height || converted->format != target) {
        av_frame_free(&converted);
        converted = av_frame_alloc();
        if (!converted) return false;
        converted->format = target;
        converted->width = width;
        converted->height = height;
        if (av_frame_get_buffer(converted, 0) < 0) {
            av_frame_free(&converted);
            return false;
        }
    }
    if (av_frame_make_writable(converted) < 0) return false;
    return sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, converted->data, converted->linesize) > 0;
}

void fitVideoSize(int sourceWidth, int sourceHeight, int maxWidth, int maxHeight, bool keep, int& width,
                  int& height) {
    width = sourceWidth;
    height = sourceHeight;
    if (keep || maxWidth <= 0 || maxHeight <= 0) return;
    if (sourceWidth <= maxWidth && sourceHeight <= maxHeight) return;
    if (sourceWidth <= 0 || sourceHeight <= 0) return;
    const double scale = std::min(double(maxWidth) / sourceWidth, double(maxHeight) / sourceHeight);
    const long w = std::lround(sourceWidth * scale) & ~1L;
    const long h = std::lround(sourceHeight * scale);
    width = int(std::max(w, 2L));
    height = int(std::max(h, 2L));
}

AVPixelFormat HardwareDecoding::chooseFormat(AVCodecContext* decoder, const AVPixelFormat* formats) {
    if (!formats || *formats == AV_PIX_FMT_NONE) return AV_PIX_FMT_NONE;
    const auto* self = static_cast<const HardwareDecoding*>(decoder->opaque);
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (self && *f == self->hwFormat) return *f;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
        if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL)) return *f;
    }
    return AV_PIX_FMT_NONE;
}

HardwareDecoding::~HardwareDecoding() { release(); }

void HardwareDecoding::release() { av_buffer_unref(&device); }

bool HardwareDecoding::attach(AVCodecContext* decoder, const AVCodec* codec) {
    if (!decoder || !codec) return false;
    const AVHWDeviceType type = platform::decodeDeviceType();
    hwFormat = AV_PIX_FMT_NONE;
    for (int i = 0;; ++i) {
        const AVCodecHWConfig* config = avcodec_get_hw_config(codec, i);
        if (!config) break;
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type) {
            hwFormat = config->pix_fmt;
            break;
        }
    }
    if (hwFormat == AV_PIX_FMT_NONE) return false;
    release();
    if (platform::createDecodeDevice(&device) < 0) {
        device = nullptr;
        hwFormat = AV_PIX_FMT_NONE;
        return false;
    }
    decoder->hw_device_ctx = av_buffer_ref(device);
    decoder->get_format = &HardwareDecoding::chooseFormat;
    decoder->opaque = this;
    return true;
}

} // namespace qn::scanout
