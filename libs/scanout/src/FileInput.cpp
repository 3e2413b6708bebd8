#include <qn/scanout/FileInput.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <qn/scanout/Ffmpeg.h>
#include <qn/web/Log.h>

#include "DecodingSession.h"
#include "SeekLanding.h"
#include "StereoResampler.h"

namespace qn::scanout {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kRetryDelay = 2s;
constexpr double kSoundAhead = 0.08;
constexpr int kPacketsPerPass = 32;

std::string fileNameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

struct Picture {
    double time = 0.0;
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    std::int64_t stride = 0;
    PixelFormat format = PixelFormat::UYVY;
    int bt709 = 1;
    bool interlaced = false;
};

struct Sound {
    double time = 0.0;
    std::vector<float> left;
    std::vector<float> right;
    int count = 0;
};

} // namespace

// One opening of the file: FFmpeg's state, the queues and the media clock.
struct FileInput::Decoder : DecodingSession {
    FileInput& input;
    double startTime = 0.0;
    double duration = 0.0;
    std::unique_ptr<StereoResampler> resampler;
    bool endOfFile = false;
    std::int64_t decodedPictures = 0;
    double seekBase = 0.0;
    std::unique_ptr<SeekLanding> landing;
    bool seekAgain = false; // a picture showed the seek landed late

    std::deque<std::unique_ptr<Picture>> pictures;
    std::deque<Sound> sounds;
    std::unique_ptr<Picture> current;
    std::unique_ptr<Picture> held; // the newest picture before the seek point
    std::vector<std::unique_ptr<Picture>> spare;
    Clock::time_point lastHandOn{};

    // The media clock: file time = (now - anchor) / 1e9 while anchored.
    bool anchored = false;
    std::int64_t anchorNs = 0;
    FrameClock sleeper{100, 1};

    explicit Decoder(FileInput& owner) : input(owner) {}

    bool open();
    void play();

    double soundQueued() const {
        double seconds = 0;
        for (const Sound& s : sounds) seconds += s.count / 48000.0;
        return seconds;
    }
    bool queuesFull(std::size_t pictureLimit) const {
        if (soundQueued() >= 3.0) return true;
        if (videoIndex < 0) return soundQueued() >= 0.5;
        return pictures.size() >= pictureLimit;
    }
    void anchorAt(double fileTime) {
        anchorNs = nowNs() - static_cast<std::int64_t>(fileTime * 1e9);
        anchored = true;
    }
    double clock() const { return static_cast<double>(nowNs() - anchorNs) / 1e9; }

    void seekTo(double target, bool showFirst, bool& showFirstFlag);
    void seekFurtherBack();
    void dropDecoded();
    void fill();
    void drain();
    // Decoded pictures and sound are queued.
    void picture(AVFrame* frame) override;
    void sound(const AVFrame& frame) override;
    void handOnPicture(const Picture& picture, FrameRate pictureRate);
    void handOn(std::unique_ptr<Picture> picture);
    void handOnAgain();
    void handOnSound(const Sound& sound);
    void sleepFor(double seconds, std::uint64_t controls);
};

FileInput::FileInput(Options options)
    : options_(std::move(options)), name_(fileNameOf(options_.path)), loop_(options_.loop),
      status_(fmt::format("File input '{}'", name_)) {}

FileInput::~FileInput() {
    stop();
}

bool FileInput::start(InputVideoCallback onVideo, InputAudioCallback onAudio) {
    stop();
    if (options_.path.empty()) {
        setStatus(InputError, "no file chosen");
        return false;
    }
    initFfmpeg();
    onVideo_ = std::move(onVideo);
    onAudio_ = std::move(onAudio);
    framesIn_.store(0);
    playing_.store(options_.play);
    ended_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void FileInput::stop() {
    if (refuseStopOnOwnThread(*this, fmt::format("File input '{}'", name_))) return;
    {
        std::lock_guard lock(controlMutex_);
        running_.store(false);
    }
    controlWake_.notify_all();
    if (thread_.joinable()) thread_.join();
    status_.setStopped();
}

InputStatus FileInput::status() const {
    return status_.read(framesIn_.load());
}

void FileInput::wake() {
    {
        std::lock_guard lock(controlMutex_);
        controls_.fetch_add(1);
    }
    controlWake_.notify_all();
}

void FileInput::play() {
    if (ended_.load()) seekTarget_.store(0.0);
    playing_.store(true);
    wake();
}

void FileInput::pause() {
    playing_.store(false);
    wake();
}

void FileInput::restart(bool play) {
    seekTarget_.store(0.0);
    playing_.store(play);
    wake();
}

void FileInput::seek(double seconds) {
    seekTarget_.store(seconds > 0 ? seconds : 0.0);
    wake();
}

void FileInput::setLoop(bool loop) {
    loop_.store(loop);
    wake();
}

FileInput::PlayState FileInput::playState() const {
    return {playing_.load(), ended_.load(), still_.load(), loop_.load(), position_.load(), duration_.load()};
}

void FileInput::setStatus(std::int32_t state, const std::string& message) {
    status_.set(state, message);
}

void FileInput::run() {
    const InputThreadScope own(*this);
    cpu_.addCurrentThread();
    while (running_.load()) {
        {
            Decoder decoder(*this);
            if (decoder.open()) {
                decoder.play();
                return;
            }
        }
        // A file made or mended later starts by itself.
        for (auto waited = 0ms; waited < kRetryDelay && running_.load(); waited += 50ms)
            std::this_thread::sleep_for(50ms);
    }
}

bool FileInput::Decoder::open() {
    const Options& o = input.options_;
    int r = avformat_open_input(&format, o.path.c_str(), nullptr, nullptr);
    if (r < 0) {
        format = nullptr;
        input.setStatus(InputWaiting, "cannot open the file: " + ffmpegErrorText(r));
        return false;
    }
    r = avformat_find_stream_info(format, nullptr);
    if (r < 0) {
        input.setStatus(InputWaiting, "not a media file: " + ffmpegErrorText(r));
        return false;
    }
    videoIndex = std::max(-1, av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0));
    audioIndex = std::max(-1, av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, videoIndex, nullptr, 0));
    discardOtherStreams();
    if (videoIndex < 0 && audioIndex < 0) {
        input.setStatus(InputError, "the file has no video or audio");
        return false;
    }
    if (format->start_time != AV_NOPTS_VALUE) startTime = format->start_time / double(AV_TIME_BASE);
    if (format->duration != AV_NOPTS_VALUE && format->duration >= 1) duration = format->duration / double(AV_TIME_BASE);
    input.duration_.store(duration);
    landing = std::make_unique<SeekLanding>(format, startTime);

    std::string description;
    if (videoIndex >= 0) {
        AVStream* stream = format->streams[videoIndex];
        const std::string codecName = codecDisplayName(stream->codecpar->codec_id);
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!codec) {
            input.setStatus(InputError, codecName + " video is not supported");
            return false;
        }
        video = avcodec_alloc_context3(codec);
        if (!video || avcodec_parameters_to_context(video, stream->codecpar) < 0) {
            input.setStatus(InputError, "cannot open the video decoder: out of memory");
            return false;
        }
        video->pkt_timebase = stream->time_base;
        const bool onHardware = o.hardwareDecode && hardware.attach(video, codec);
        if (!onHardware) {
            const unsigned cores = std::thread::hardware_concurrency();
            video->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
            video->thread_count = cores == 0 ? 1 : static_cast<int>(std::min(cores, 8u));
        }
        r = avcodec_open2(video, codec, nullptr);
        if (r < 0) {
            input.setStatus(InputError, "cannot open the video decoder: " + ffmpegErrorText(r));
            return false;
        }
        takeGuessedRate(stream);
        description = fmt::format("{}x{}{} {}{}", stream->codecpar->width, stream->codecpar->height,
                                  rate.num > 0 ? fmt::format(" {:.4g}p", av_q2d({rate.num, rate.den})) : "",
                                  codecName, onHardware ? " (hardware)" : "");
    }
    if (audioIndex >= 0) {
        AVStream* stream = format->streams[audioIndex];
        const std::string codecName = codecDisplayName(stream->codecpar->codec_id);
        const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
        if (codec) audio = avcodec_alloc_context3(codec);
        if (audio && avcodec_parameters_to_context(audio, stream->codecpar) < 0) avcodec_free_context(&audio);
        if (audio) {
            audio->pkt_timebase = stream->time_base;
            if (avcodec_open2(audio, codec, nullptr) < 0) avcodec_free_context(&audio);
        }
        const std::string part = audio ? fmt::format("{} {} ch", codecName, audio->ch_layout.nb_channels)
                                       : codecName + " audio not supported";
        description += (description.empty() ? "" : ", ") + part;
        if (!audio) audioIndex = -1;
    }
    if (!allocateFrames()) {
        input.setStatus(InputError, "cannot open the video decoder: out of memory");
        return false;
    }
    input.status_.setReceiving("playing", description);
    return true;
}

void FileInput::Decoder::seekTo(double target, bool showFirst, bool& showFirstFlag) {
    if (duration > 0) target = std::max(0.0, std::min(target, duration - 0.05));
    landing->seek(target);
    dropDecoded();
    input.position_.store(target);
    input.ended_.store(false);
    seekBase = target;
    if (showFirst) showFirstFlag = true;
    anchored = false;
}

// The seek base, position and show-first flag stay: the same picture is
// still asked for.
void FileInput::Decoder::seekFurtherBack() {
    landing->seekFurtherBack();
    dropDecoded();
}

void FileInput::Decoder::dropDecoded() {
    if (video) avcodec_flush_buffers(video);
    if (audio) avcodec_flush_buffers(audio);
    resampler.reset();
    for (auto& p : pictures) spare.push_back(std::move(p));
    pictures.clear();
    if (held) spare.push_back(std::move(held));
    sounds.clear();
    endOfFile = false;
    decodedPictures = 0;
    seekAgain = false;
}

void FileInput::Decoder::fill() {
    for (int n = 0; n < kPacketsPerPass && input.running_.load() && !endOfFile && !queuesFull(4); ++n) {
        const int r = av_read_frame(format, packet);
        if (r < 0) {
            drain();
            if (seekAgain || (videoIndex >= 0 && landing->endedEarly())) {
                seekFurtherBack();
                continue;
            }
            endOfFile = true;
            // A seek into the last picture's time still shows that picture.
            if (pictures.empty() && held) pictures.push_back(std::move(held));
            return;
        }
        decodePacket();
        if (seekAgain) seekFurtherBack();
    }
}

void FileInput::Decoder::drain() {
    if (video && avcodec_send_packet(video, nullptr) >= 0) receive(video, true);
    if (audio && avcodec_send_packet(audio, nullptr) >= 0) receive(audio, false);
}

void FileInput::Decoder::picture(AVFrame* decodedFrame) {
    if (seekAgain) return; // decoded after a late landing
    AVFrame* frame = inMemory(decodedFrame);
    if (!frame) return;
    const AVStream* stream = format->streams[videoIndex];
    std::int64_t stamp = frame->best_effort_timestamp;
    if (stamp == AV_NOPTS_VALUE) stamp = frame->pts;
    double time = 0.0;
    if (stamp != AV_NOPTS_VALUE) time = stamp * av_q2d(stream->time_base) - startTime;
    else if (!pictures.empty())
        time = pictures.back()->time + 1.0 / std::max(rate.num > 0 ? av_q2d({rate.num, rate.den}) : 0.0, 1.0);
    if (landing->landedLate(time)) {
        seekAgain = true;
        return;
    }
    ++decodedPictures;
    // Before the seek point; the newest such picture is kept in case nothing follows it.
    const bool beforeSeek = time < seekBase - 0.001;

    const auto source = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(source);
    const bool alpha = d && (d->flags & AV_PIX_FMT_FLAG_ALPHA);
    const bool interlaced = frame->interlaced_frame != 0;
    const bool bt709 = frameUsesBt709(*frame);
    int width = 0, height = 0;
    fitVideoSize(frame->width, frame->height, input.options_.maxWidth, input.options_.maxHeight, interlaced, width,
                 height);
    const AVPixelFormat target = alpha ? AV_PIX_FMT_BGRA : AV_PIX_FMT_UYVY422;
    scaler = sws_getCachedContext(scaler, frame->width, frame->height, source, width, height, target, SWS_BILINEAR,
                                  nullptr, nullptr, nullptr);
    if (!scaler) return;
    if (d && !(d->flags & AV_PIX_FMT_FLAG_RGB)) {
        const int* coefficients = sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        sws_setColorspaceDetails(scaler, coefficients, frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients,
                                 alpha ? 1 : 0, 0, 1 << 16, 1 << 16);
    }
    if (!scaleInto(scaler, *frame, width, height, target, converted)) return;

    std::unique_ptr<Picture> picture;
    if (!spare.empty()) {
        picture = std::move(spare.back());
        spare.pop_back();
    } else {
        picture = std::make_unique<Picture>();
    }
    picture->time = time;
    picture->width = width;
    picture->height = height;
    picture->stride = converted->linesize[0];
    picture->format = alpha ? PixelFormat::BGRA : PixelFormat::UYVY;
    picture->bt709 = bt709 ? 1 : 0;
    picture->interlaced = interlaced;
    const std::size_t bytes = static_cast<std::size_t>(height) * static_cast<std::size_t>(picture->stride);
    picture->pixels.resize(bytes);
    std::memcpy(picture->pixels.data(), converted->data[0], bytes);
    if (held) spare.push_back(std::move(held));
    if (beforeSeek) held = std::move(picture);
    else pictures.push_back(std::move(picture));
}

void FileInput::Decoder::sound(const AVFrame& frame) {
    if (!resampler) resampler = std::make_unique<StereoResampler>();
    const AVStream* stream = format->streams[audioIndex];
    double time = 0.0;
    if (frame.pts != AV_NOPTS_VALUE) time = frame.pts * av_q2d(stream->time_base) - startTime;
    else if (!sounds.empty()) time = sounds.back().time + sounds.back().count / 48000.0;
    if (time < seekBase - 0.05) return;
    const int count = resampler->convert(frame);
    if (count <= 0) return;
    Sound sound;
    sound.time = time;
    sound.count = count;
    sound.left.assign(resampler->left(), resampler->left() + count);
    sound.right.assign(resampler->right(), resampler->right() + count);
    sounds.push_back(std::move(sound));
}

void FileInput::Decoder::handOnPicture(const Picture& picture, FrameRate pictureRate) {
    InputVideoFrame out;
    out.format = picture.format;
    out.width = picture.width;
    out.height = picture.height;
    out.data = picture.pixels.data();
    out.stride = picture.stride;
    out.size = static_cast<std::int64_t>(picture.height) * picture.stride;
    out.sequence = input.framesIn_.load();
    out.straightAlpha = picture.format == PixelFormat::BGRA;
    out.bt709 = picture.bt709;
    out.rate = pictureRate;
    out.interlaced = picture.interlaced;
    input.framesIn_.fetch_add(1);
    if (input.onVideo_) input.onVideo_(out);
    lastHandOn = Clock::now();
}

void FileInput::Decoder::handOn(std::unique_ptr<Picture> picture) {
    handOnPicture(*picture, rate.num > 0 ? rate : FrameRate{10, 1});
    if (current) spare.push_back(std::move(current));
    current = std::move(picture);
}

void FileInput::Decoder::handOnAgain() {
    handOnPicture(*current, {10, 1});
}

void FileInput::Decoder::handOnSound(const Sound& sound) {
    if (!input.onAudio_) return;
    const float* channels[2] = {sound.left.data(), sound.right.data()};
    input.onAudio_(InputAudio{channels, 2, sound.count, 48000});
}

void FileInput::Decoder::sleepFor(double seconds, std::uint64_t controls) {
    const auto until = Clock::now() + std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9));
    while (input.running_.load() && input.controls_.load() == controls) {
        const auto now = Clock::now();
        if (now >= until) return;
        sleeper.sleepUntil(std::min(until, now + 2ms));
    }
}

void FileInput::Decoder::play() {
    bool showFirst = true;
    bool wasPlaying = input.playing_.load();
    while (input.running_.load()) {
        // 1. Seek.
        const double target = input.seekTarget_.exchange(-1.0);
        if (target >= 0) seekTo(target, true, showFirst);

        // 2. Controls.
        const std::uint64_t controls = input.controls_.load();
        const bool playing = input.playing_.load();
        if (playing != wasPlaying) anchored = false;
        wasPlaying = playing;

        // 3. Fill.
        fill();

        // 4. Show the first picture at once, playing or not.
        if (showFirst && !pictures.empty()) {
            std::unique_ptr<Picture> first = std::move(pictures.front());
            pictures.pop_front();
            const double time = first->time;
            input.position_.store(time);
            handOn(std::move(first));
            showFirst = false;
            if (playing) anchorAt(time);
        } else if (showFirst && (videoIndex < 0 || (endOfFile && pictures.empty()))) {
            showFirst = false;
        }

        // 5. Play.
        if (playing && !showFirst) {
            if (!anchored) {
                double at = input.position_.load();
                if (!pictures.empty()) at = std::min(at, pictures.front()->time);
                anchorAt(at);
            }
            double t = clock();
            if (!pictures.empty()) {
                // Slow down rather than skip more than a second of pictures.
                if (pictures.front()->time < t - 1.0) {
                    anchorAt(pictures.front()->time);
                    t = pictures.front()->time;
                }
                if (pictures.front()->time <= t) {
                    while (pictures.size() > 1 && pictures[1]->time <= t) {
                        spare.push_back(std::move(pictures.front()));
                        pictures.pop_front();
                    }
                    std::unique_ptr<Picture> due = std::move(pictures.front());
                    pictures.pop_front();
                    handOn(std::move(due));
                }
            }
            while (!sounds.empty() && sounds.front().time <= t + kSoundAhead) {
                handOnSound(sounds.front());
                sounds.pop_front();
            }
            input.position_.store(std::max(0.0, t));
            if (endOfFile && pictures.empty() && sounds.empty()) {
                const bool still = videoIndex >= 0 && decodedPictures <= 1 && audioIndex < 0;
                input.still_.store(still);
                if (!input.loop_.load() || still) {
                    input.playing_.store(false);
                    wasPlaying = false;
                    input.ended_.store(!still);
                    if (duration > 0 && !still) input.position_.store(duration);
                } else {
                    bool unused = false;
                    seekTo(0.0, false, unused);
                    input.position_.store(0.0);
                }
            }
        }

        // 6. Repeat the picture while none is due.
        if (input.options_.repeat && current && Clock::now() - lastHandOn > 100ms) handOnAgain();

        // 7. Wait.
        if (!input.running_.load()) break;
        if (input.playing_.load() && anchored && !showFirst) {
            double next = 1e9;
            if (!pictures.empty()) next = pictures.front()->time;
            if (!sounds.empty()) next = std::min(next, sounds.front().time - kSoundAhead);
            sleepFor(std::clamp(next - clock(), 0.0, 0.010), controls);
        } else if (!input.playing_.load() && !showFirst) {
            if (!endOfFile && !queuesFull(4)) {
                sleepFor(0.010, controls);
            } else {
                std::unique_lock lock(input.controlMutex_);
                input.controlWake_.wait_for(lock, input.options_.repeat ? 100ms : 1000ms, [&] {
                    return !input.running_.load() || input.controls_.load() != controls;
                });
            }
        } else {
            sleepFor(0.010, controls);
        }
    }
}

} // namespace qn::scanout
