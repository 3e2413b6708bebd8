#include <qn/scanout/RecordingCodecs.h>

#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <qn/scanout/Ffmpeg.h>
#include <qn/web/Log.h>

#include "linux/HardwareDevice.h"
#include "linux/VideosFolder.h"

namespace qn::scanout {
namespace {

// The system H.264 encoder is libx264 here and the hardware ones are VAAPI.
const std::vector<RecordingCodec>& table() {
    static const std::vector<RecordingCodec> rows{
        {"prores", {"prores_aw"}, "yuva444p10le", true, true, true, "mov", ".mov", 0},
        {"prores-noalpha", {"prores_aw"}, "yuv444p10le", true, false, true, "mov", ".mov", 0},
        {"cineform", {"cfhd"}, "gbrap12le", false, true, true, "mov", ".mov", 0},
        {"utvideo", {"utvideo"}, "gbrap", false, true, true, "mov", ".mov", 0},
        {"h264", {"h264_vaapi", "libx264"}, "nv12", true, false, false, "mp4", ".mp4", 0.2},
        {"mpeg2", {"mpeg2video"}, "yuv420p", true, false, false, "mpegts", ".ts", 0.4},
    };
    return rows;
}

AVCodecContext* tryEncoder(const AVCodec* encoder, const RecordingCodec& codec, const VideoMode& mode,
                           int& result) {
    AVCodecContext* c = avcodec_alloc_context3(encoder);
    if (!c) {
        result = AVERROR(ENOMEM);
        return nullptr;
    }
    c->width = mode.width;
    c->height = mode.height;
    c->time_base = AVRational{mode.rate.den, mode.rate.num};
    c->framerate = AVRational{mode.rate.num, mode.rate.den};
    c->pix_fmt = av_get_pix_fmt(std::string(codec.pixelFormat).c_str());
    c->thread_count = 1;
    if (platform::isHardwareEncoder(encoder->name)) {
        result = platform::createEncodeFrames(mode.width, mode.height, c->pix_fmt, &c->hw_frames_ctx);
        if (result < 0) {
            avcodec_free_context(&c);
            return nullptr;
        }
        c->pix_fmt = platform::hardwareEncoderFormat();
    }
    if (muxerWantsGlobalHeader(codec.muxer)) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (!codec.intra) {
        const RecordingRate r = recordingRate(codec, mode.width, mode.height, mode.rate);
        c->bit_rate = r.bitRate;
        c->rc_max_rate = r.maxRate;
        c->rc_buffer_size = int(r.bufferSize);
        c->gop_size = r.gop;
        c->max_b_frames = 0;
    }
    if (codec.colour) {
        const bool hd = mode.height >= 720;
        c->color_range = AVCOL_RANGE_MPEG;
        c->color_primaries = hd ? AVCOL_PRI_BT709 : AVCOL_PRI_SMPTE170M;
        c->color_trc = hd ? AVCOL_TRC_BT709 : AVCOL_TRC_SMPTE170M;
        c->colorspace = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    }
    if (codec.name == "prores") {
        c->profile = 4;
        av_dict_set(&options, "vendor", "apl0", 0);
    }
    const std::string_view name = encoder->name;
    if (name == "libx264") {
        // Stands in for a hardware encoder: a fast preset and a few threads of
        // its own keep one shared encoder at the channel's rate.
        av_dict_set(&options, "preset", "veryfast", 0);
        c->thread_count = 4;
    }
    result = avcodec_open2(c, encoder, &options);
    av_dict_free(&options);
    if (result < 0) avcodec_free_context(&c);
    return c;
}

} // namespace

std::span<const RecordingCodec> recordingCodecs() { return table(); }

const RecordingCodec* findRecordingCodec(std::string_view name) {
    for (const auto& row : table())
        if (row.name == name) return &row;
    return nullptr;
}

RecordingRate recordingRate(const RecordingCodec& codec, std::int32_t width, std::int32_t height, FrameRate rate) {
    RecordingRate r;
    const double fps = rate.den > 0 ? double(rate.num) / double(rate.den) : 0.0;
    r.bitRate = std::int64_t(double(height) * double(width) * fps * codec.bitsPerPixel);
    r.maxRate = r.bitRate * 3 / 2;
    r.bufferSize = r.bitRate;
    r.gop = std::max(1, int(std::lround(fps)));
    return r;
}

bool muxerWantsGlobalHeader(std::string_view muxer) {
    const AVOutputFormat* format = av_guess_format(std::string(muxer).c_str(), nullptr, nullptr);
    return format && (format->flags & AVFMT_GLOBALHEADER);
}

void tagRecordingPicture(AVFrame* picture, const AVCodecContext* encoder) {
    picture->color_range = encoder->color_range;
    picture->color_primaries = encoder->color_primaries;
    // A ProRes frame header has no code for the SMPTE 170M curve; its BT.709
    // code stands for that same curve (as in Apple's own SD files).
    const bool prores = encoder->codec_id == AV_CODEC_ID_PRORES;
    picture->color_trc = prores && encoder->color_trc == AVCOL_TRC_SMPTE170M ? AVCOL_TRC_BT709 : encoder->color_trc;
    picture->colorspace = encoder->colorspace;
}

bool hasRecordingEncoder(const RecordingCodec& codec) {
    for (auto name : codec.encoders)
        if (avcodec_find_encoder_by_name(std::string(name).c_str())) return true;
    return false;
}

AVCodecContext* openRecordingEncoder(const RecordingCodec& codec, const VideoMode& mode, std::string& error,
                                     std::string* encoderName) {
    error = fmt::format("{} has no encoder in this FFmpeg build", codec.name);
    for (auto name : codec.encoders) {
        const AVCodec* encoder = avcodec_find_encoder_by_name(std::string(name).c_str());
        if (!encoder) continue;
        int result = 0;
        AVCodecContext* context = tryEncoder(encoder, codec, mode, result);
        if (context) {
            error.clear();
            if (encoderName) *encoderName = std::string(name);
            return context;
        }
        error = fmt::format("{}: {}", name, ffmpegErrorText(result));
        logInfo("Recording: {}", error);
    }
    return nullptr;
}

AVCodecContext* openAacEncoder(bool globalHeader, std::string& error) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) {
        error = "no AAC encoder in this FFmpeg build";
        return nullptr;
    }
    AVCodecContext* c = avcodec_alloc_context3(aac);
    if (!c) {
        error = "out of memory";
        return nullptr;
    }
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = 48000;
    c->time_base = AVRational{1, 48000};
    c->bit_rate = 256000;
    av_channel_layout_default(&c->ch_layout, 2);
    if (globalHeader) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int result = avcodec_open2(c, aac, nullptr);
    if (result < 0) {
        error = "AAC: " + ffmpegErrorText(result);
        avcodec_free_context(&c);
        return nullptr;
    }
    return c;
}

std::string sanitizeRecordingName(std::string_view name) {
    if (name.empty()) return "Recording";
    std::string out(name);
    for (char& c : out) {
        const bool refused = std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
        if (refused || static_cast<unsigned char>(c) < 32) c = '_';
    }
    return out;
}

std::string recordingBaseName(std::string_view name, std::time_t startTime) {
    return fmt::format("{} {:%Y-%m-%d %H-%M-%S}", sanitizeRecordingName(name), fmt::localtime(startTime));
}

std::string segmentFileName(std::string_view baseName, int segment, std::string_view extension) {
    if (segment <= 1) return fmt::format("{}{}", baseName, extension);
    return fmt::format("{} {:03}{}", baseName, segment, extension);
}

std::int64_t segmentLengthFrames(FrameRate rate, std::int32_t segmentMinutes) {
    if (segmentMinutes <= 0 || rate.den <= 0) return 0;
    return std::int64_t(double(rate.num) / double(rate.den) * 60.0 * double(segmentMinutes));
}

std::string defaultRecordingFolder() { return platform::videosFolder(); }

std::filesystem::path utf8Path(std::string_view text) {
    // File names are bytes here; UTF-8 text is used as it is.
    return std::filesystem::path(std::string(text));
}

std::string pathToUtf8(const std::filesystem::path& path) { return path.string(); }

} // namespace qn::scanout
