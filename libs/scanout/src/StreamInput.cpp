#include <qn/scanout/StreamInput.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <qn/scanout/Ffmpeg.h>
#include <qn/scanout/UrlText.h>
#include <qn/web/Log.h>
#include <qn/web/Text.h>

#include "DecodingSession.h"
#include "StereoResampler.h"

namespace qn::scanout {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kOpenTimeout = 10s;
constexpr auto kInfoTimeout = 10s;
constexpr auto kReadTimeout = 5s;
constexpr auto kRtspAutoReadTimeout = 12s;
constexpr auto kReconnectDelay = 2s;
constexpr auto kNoVideoAfter = 3s;

// What a stream may open, also for what it opens in turn (HLS segments, RTP
// over UDP, TLS under HTTPS); never local files.
constexpr std::array<std::string_view, 11> kAllowed{"rtsp", "rtsps", "rtmp", "rtmps", "srt", "rist",
                                                   "udp",  "rtp",   "tcp",  "http", "https"};
constexpr const char* kWhitelist =
    "rtsp,rtsps,rtmp,rtmps,rtmpt,rtmpts,srt,rist,udp,rtp,srtp,tcp,tls,http,https,httpproxy,crypto";

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool isRtsp(std::string_view url) {
    const std::string lower = qn::toLower(std::string(url.substr(0, 8)));
    return lower.starts_with("rtsp://") || lower.starts_with("rtsps://");
}

} // namespace

// One opening of the stream and everything FFmpeg keeps for it.
struct StreamInput::Connection : DecodingSession {
    StreamInput& input;
    std::string videoCodec;
    std::string audioText;
    StereoResampler resampler;
    Clock::time_point lastPicture = Clock::now();
    bool receiving = false;

    explicit Connection(StreamInput& owner) : input(owner) {}

    void deadlineIn(std::chrono::nanoseconds after) {
        input.deadlineNs_.store(nowNs() + after.count());
    }

    static int interrupt(void* opaque) {
        const auto* self = static_cast<const StreamInput*>(opaque);
        return !self->running_.load() || nowNs() > self->deadlineNs_.load() ? 1 : 0;
    }

    void run();
    bool openVideo();
    void openAudio();
    void picture(AVFrame* frame) override;
    void sound(const AVFrame& frame) override;
};

StreamInput::StreamInput(Options options)
    : options_(std::move(options)), shownUrl_(maskStreamSecrets(options_.url)),
      status_(fmt::format("Stream input '{}'", shownUrl_)) {}

StreamInput::~StreamInput() {
    stop();
}

std::string StreamInput::protocolOf(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme != std::string_view::npos) return qn::toLower(std::string(url.substr(0, scheme)));
    // FFmpeg reads "name:rest" as a protocol when one of that name exists, else as a file.
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 1) return qn::toLower(std::string(url.substr(0, colon)));
    return "file";
}

bool StreamInput::protocolAllowed(std::string_view protocol) {
    return std::find(kAllowed.begin(), kAllowed.end(), protocol) != kAllowed.end();
}

bool StreamInput::start(InputVideoCallback onVideo, InputAudioCallback onAudio) {
    stop();
    if (options_.url.empty()) {
        setStatus(InputError, "no stream URL");
        return false;
    }
    const std::string protocol = protocolOf(options_.url);
    if (!protocolAllowed(protocol)) {
        setStatus(InputError, fmt::format("stream protocol '{}' is not allowed", protocol));
        return false;
    }
    initFfmpeg();
    onVideo_ = std::move(onVideo);
    onAudio_ = std::move(onAudio);
    framesIn_.store(0);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void StreamInput::stop() {
    if (refuseStopOnOwnThread(*this, fmt::format("Stream input '{}'", shownUrl_))) return;
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    status_.setStopped();
}

InputStatus StreamInput::status() const {
    return status_.read(framesIn_.load());
}

void StreamInput::setStatus(std::int32_t state, const std::string& message) {
    status_.set(state, message, maskStreamSecrets(message));
}

void StreamInput::run() {
    const InputThreadScope own(*this);
    cpu_.addCurrentThread();
    while (running_.load()) {
        connectOnce();
        for (auto waited = 0ms; waited < kReconnectDelay && running_.load(); waited += 50ms)
            std::this_thread::sleep_for(50ms);
    }
}

void StreamInput::connectOnce() {
    status_.setWaiting("connecting");
    Connection connection(*this);
    connection.run();
}

void StreamInput::Connection::run() {
    const Options& o = input.options_;
    AVDictionary* options = nullptr;
    if (isRtsp(o.url) && (o.transport == "tcp" || o.transport == "udp"))
        av_dict_set(&options, "rtsp_transport", o.transport.c_str(), 0);
    av_dict_set(&options, "fflags", "nobuffer", 0);
    av_dict_set(&options, "max_delay", "500000", 0);
    av_dict_set(&options, "probesize", "500000", 0);
    av_dict_set(&options, "analyzeduration", "1000000", 0);
    av_dict_set(&options, "protocol_whitelist", kWhitelist, 0);

    format = avformat_alloc_context();
    if (!format) {
        av_dict_free(&options);
        input.setStatus(InputWaiting, "cannot connect: out of memory");
        return;
    }
    format->interrupt_callback.callback = &Connection::interrupt;
    format->interrupt_callback.opaque = &input;
    deadlineIn(kOpenTimeout);
    int r = avformat_open_input(&format, o.url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) {
        format = nullptr; // freed by FFmpeg on failure
        if (input.running_.load()) input.setStatus(InputWaiting, "cannot connect: " + ffmpegErrorText(r));
        return;
    }
    deadlineIn(kInfoTimeout);
    r = avformat_find_stream_info(format, nullptr);
    if (r < 0) {
        if (input.running_.load()) input.setStatus(InputWaiting, "no stream information: " + ffmpegErrorText(r));
        return;
    }

    videoIndex = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    audioIndex = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, videoIndex >= 0 ? videoIndex : -1, nullptr, 0);
    if (videoIndex < 0) videoIndex = -1;
    if (audioIndex < 0) audioIndex = -1;
    discardOtherStreams();

    if (videoIndex >= 0 && !openVideo()) return;
    if (videoIndex < 0 && audioIndex < 0) {
        input.setStatus(InputWaiting, "the stream has no video or audio");
        return;
    }
    if (audioIndex >= 0) openAudio();

    if (!allocateFrames() || !input.running_.load()) return;

    const auto readTimeout = isRtsp(o.url) && o.transport == "auto" ? kRtspAutoReadTimeout : kReadTimeout;
    lastPicture = Clock::now();
    while (input.running_.load()) {
        deadlineIn(readTimeout);
        r = av_read_frame(format, packet);
        if (r < 0) {
            if (!input.running_.load()) return;
            input.setStatus(InputWaiting, r == AVERROR_EOF ? "stream ended, reconnecting"
                                                           : "stream lost (" + ffmpegErrorText(r) + "), reconnecting");
            return;
        }
        decodePacket();
        if (receiving && videoIndex >= 0 && Clock::now() - lastPicture > kNoVideoAfter) {
            input.setStatus(InputWaiting, "the stream sends no video");
            receiving = false;
        }
    }
}

bool StreamInput::Connection::openVideo() {
    AVStream* stream = format->streams[videoIndex];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    videoCodec = codecDisplayName(stream->codecpar->codec_id);
    if (!codec) {
        input.setStatus(InputError, videoCodec + " video is not supported");
        input.running_.store(false);
        return false;
    }
    video = avcodec_alloc_context3(codec);
    if (!video || avcodec_parameters_to_context(video, stream->codecpar) < 0) {
        input.setStatus(InputWaiting, "cannot open the video decoder: out of memory");
        return false;
    }
    video->pkt_timebase = stream->time_base;
    if (input.options_.hardwareDecode && hardware.attach(video, codec)) {
        video->flags |= AV_CODEC_FLAG_LOW_DELAY;
    } else {
        const unsigned cores = std::thread::hardware_concurrency();
        video->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        video->thread_count = cores == 0 ? 1 : static_cast<int>(std::min(cores, 4u));
    }
    const int r = avcodec_open2(video, codec, nullptr);
    if (r < 0) {
        input.setStatus(InputWaiting, "cannot open the video decoder: " + ffmpegErrorText(r));
        return false;
    }
    takeGuessedRate(stream);
    return true;
}

void StreamInput::Connection::openAudio() {
    AVStream* stream = format->streams[audioIndex];
    const std::string name = codecDisplayName(stream->codecpar->codec_id);
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec) audio = avcodec_alloc_context3(codec);
    if (audio && (avcodec_parameters_to_context(audio, stream->codecpar) < 0 || avcodec_open2(audio, codec, nullptr) < 0))
        avcodec_free_context(&audio);
    if (!audio) {
        audioText = name + " audio not supported";
        return;
    }
    audio->pkt_timebase = stream->time_base;
    audioText = fmt::format("{} {:.4g} kHz {} ch", name, audio->sample_rate / 1000.0, audio->ch_layout.nb_channels);
}

void StreamInput::Connection::picture(AVFrame* decodedFrame) {
    AVFrame* frame = inMemory(decodedFrame);
    if (!frame) return;
    const bool fromHardware = frame != decodedFrame;
    const bool interlaced = frame->interlaced_frame != 0;
    const bool bt709 = frameUsesBt709(*frame);
    int width = 0, height = 0;
    fitVideoSize(frame->width, frame->height, input.options_.maxWidth, input.options_.maxHeight, interlaced, width,
                 height);

    scaler = sws_getCachedContext(scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                  width, height, AV_PIX_FMT_UYVY422, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler) return;
    // Unspecified range counts as limited; the matrix stays the source's.
    const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    const int fullRange = frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(scaler, coefficients, fullRange, coefficients, 0, 0, 1 << 16, 1 << 16);

    if (!scaleInto(scaler, *frame, width, height, AV_PIX_FMT_UYVY422, converted)) return;

    if (!receiving) {
        std::string rateText;
        if (rate.num > 0 && rate.den > 0)
            rateText = fmt::format("{:.4g}", av_q2d(AVRational{rate.num, rate.den}) * (interlaced ? 2 : 1));
        std::string description = fmt::format("{}x{} {}{} {}{}", frame->width, frame->height, rateText,
                                              interlaced ? "i" : "p", videoCodec,
                                              fromHardware ? " (hardware decoding)" : "");
        if (!audioText.empty()) description += ", " + audioText;
        input.status_.setReceiving("receiving", description);
        receiving = true;
    }

    InputVideoFrame out;
    out.format = PixelFormat::UYVY;
    out.width = width;
    out.height = height;
    out.data = converted->data[0];
    out.stride = converted->linesize[0];
    out.size = static_cast<std::int64_t>(height) * out.stride;
    out.sequence = input.framesIn_.load();
    out.bt709 = bt709 ? 1 : 0;
    out.rate = rate;
    out.interlaced = interlaced;
    input.framesIn_.fetch_add(1);
    if (input.onVideo_) input.onVideo_(out);
    lastPicture = Clock::now();
}

void StreamInput::Connection::sound(const AVFrame& frame) {
    const int samples = resampler.convert(frame);
    if (samples <= 0 || !input.onAudio_) return;
    const float* channels[2] = {resampler.left(), resampler.right()};
    InputAudio block;
    block.channels = channels;
    block.channelCount = 2;
    block.samplesPerChannel = samples;
    block.sampleRate = 48000;
    input.onAudio_(block);
}

} // namespace qn::scanout
