#include <qn/scanout/NdiOutput.h>

#include <qn/scanout/MmcssScope.h>
#include <qn/scanout/NdiRuntime.h>
#include <qn/web/Log.h>

#include <chrono>
#include <cstring>

namespace qn::scanout {
namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint32_t fourCC(PixelFormat format) {
    switch (format) {
    case PixelFormat::UYVA: return NDIlib_FourCC_video_type_UYVA;
    case PixelFormat::UYVY: return NDIlib_FourCC_video_type_UYVY;
    default: return NDIlib_FourCC_video_type_BGRA;
    }
}

} // namespace

NdiOutput::NdiOutput(Options options) : options_(std::move(options)) {}

NdiOutput::~NdiOutput() {
    stop();
    for (auto& buffer : buffers_) std::vector<std::uint8_t>().swap(buffer);
}

FrameFormat NdiOutput::frameFormat() const {
    FrameFormat format;
    format.format = options_.alpha ? PixelFormat::UYVA : PixelFormat::UYVY;
    format.unpremultiply = options_.alpha;
    return format;
}

bool NdiOutput::wantsFrame() const {
    if (connections_.load() > 0) return true;
    return steadyNs() - lastVideoNs_.load() >= 1'000'000'000;
}

void NdiOutput::fail(const std::string& text) {
    {
        std::lock_guard guard(statusLock_);
        // The channel's retry failing alike changes nothing worth a line.
        if (state_ == OutputError && message_ == text) return;
        state_ = OutputError;
        message_ = text;
    }
    logError("NDI '{}': {}", options_.name, text);
}

bool NdiOutput::start(const VideoMode& mode) {
    stop();
    std::string error;
    ndi_ = getNdi(&error);
    if (!ndi_) {
        fail(error);
        return false;
    }
    mode_ = mode;

    NDIlib_send_create_t create{};
    create.p_ndi_name = options_.name.c_str();
    create.p_groups = options_.groups.empty() ? nullptr : options_.groups.c_str();
    create.clock_video = false;
    create.clock_audio = false;
    sender_ = ndi_->send_create(&create);
    if (!sender_) {
        fail("send_create failed");
        return false;
    }

    const std::size_t bytesPerPixel = options_.alpha ? 3 : 2;
    for (auto& buffer : buffers_)
        buffer.assign(std::size_t(mode_.width) * std::size_t(mode_.height) * bytesPerPixel, 0);

    {
        std::lock_guard guard(lock_);
        pending_ = Picture{};
        sending_ = -1;
        held_ = -1;
        stopping_ = false;
    }
    framesOut_ = 0;
    framesDropped_ = 0;
    sendThread_ = std::thread([this] { sendLoop(); });
    {
        std::lock_guard guard(statusLock_);
        state_ = OutputRunning;
        message_.clear();
    }
    logInfo("NDI source '{}' started ({}x{} {}, {})", options_.name, mode_.width, mode_.height,
            double(mode_.rate.num) / double(mode_.rate.den), options_.alpha ? "UYVA" : "UYVY");
    return true;
}

void NdiOutput::stop() {
    if (sendThread_.joinable()) {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        sendThread_.join();
    }
    if (sender_) {
        // Lets the runtime release the buffer it still holds.
        ndi_->send_send_video_async_v2(sender_, nullptr);
        ndi_->send_destroy(sender_);
        sender_ = nullptr;
        logInfo("NDI source '{}' stopped", options_.name);
    }
    std::lock_guard guard(statusLock_);
    if (state_ == OutputRunning) {
        state_ = OutputStopped;
        message_.clear();
    }
}

void NdiOutput::sendVideo(const FrameView& frame) {
    if (!sender_ || !sendThread_.joinable()) return;
    lastVideoNs_ = steadyNs();
    int chosen = -1;
    {
        std::lock_guard guard(lock_);
        for (int i = 0; i < kBuffers; ++i) {
            if (i != pending_.index && i != sending_ && i != held_) {
                chosen = i;
                break;
            }
        }
    }
    if (chosen < 0) {
        ++framesDropped_;
        return;
    }
    // Only this thread writes buffers, and the chosen one is in no one else's use.
    auto& buffer = buffers_[std::size_t(chosen)];
    if (buffer.size() != frame.size) buffer.resize(frame.size);
    if (frame.size > 0 && frame.data) std::memcpy(buffer.data(), frame.data, frame.size);
    {
        std::lock_guard guard(lock_);
        if (pending_.index >= 0) ++framesDropped_;
        pending_ = Picture{chosen, frame.width, frame.height, frame.format, frame.stride};
    }
    wake_.notify_one();
}

void NdiOutput::sendLoop() {
    MmcssScope playback(fmt::format("NDI '{}'", options_.name));
    const NdiTable* ndi = getNdi();
    for (;;) {
        Picture picture;
        {
            std::unique_lock guard(lock_);
            wake_.wait(guard, [this] { return stopping_ || pending_.index >= 0; });
            if (stopping_) return;
            picture = pending_;
            pending_ = Picture{};
            sending_ = picture.index;
        }
        NDIlib_video_frame_v2_t video{};
        video.xres = picture.width;
        video.yres = picture.height;
        video.FourCC = fourCC(picture.format);
        video.frame_rate_N = mode_.rate.num;
        video.frame_rate_D = mode_.rate.den;
        video.picture_aspect_ratio = 0.0f;
        video.frame_format_type =
            mode_.interlaced ? NDIlib_frame_format_type_interleaved : NDIlib_frame_format_type_progressive;
        video.timecode = NDIlib_send_timecode_synthesize;
        video.p_data = buffers_[std::size_t(picture.index)].data();
        video.line_stride_in_bytes = std::int32_t(picture.stride);
        video.p_metadata = nullptr;
        video.timestamp = 0;
        ndi->send_send_video_async_v2(sender_, &video);
        {
            std::lock_guard guard(lock_);
            held_ = picture.index;
            sending_ = -1;
        }
        const std::int64_t sent = ++framesOut_;
        if (sent % 10 == 1 || connections_.load() == 0) {
            connections_ = ndi->send_get_no_connections(sender_, 0);
            NDIlib_tally_t tally{};
            if (ndi->send_get_tally(sender_, &tally, 0)) {
                tallyProgram_ = tally.on_program;
                tallyPreview_ = tally.on_preview;
            }
        }
    }
}

void NdiOutput::sendAudio(const AudioBlock& audio) {
    if (!sender_ || audio.samplesPerChannel <= 0) return;
    const std::size_t samples = std::size_t(audio.samplesPerChannel);
    audio_.resize(samples * std::size_t(audio.channelCount));
    for (std::int32_t c = 0; c < audio.channelCount; ++c)
        std::memcpy(audio_.data() + std::size_t(c) * samples, audio.channels[c], samples * sizeof(float));
    NDIlib_audio_frame_v3_t frame{};
    frame.sample_rate = audio.sampleRate;
    frame.no_channels = audio.channelCount;
    frame.no_samples = audio.samplesPerChannel;
    frame.timecode = NDIlib_send_timecode_synthesize;
    frame.FourCC = NDIlib_FourCC_audio_type_FLTP;
    frame.p_data = reinterpret_cast<std::uint8_t*>(audio_.data());
    frame.channel_stride_in_bytes = audio.samplesPerChannel * 4;
    frame.p_metadata = nullptr;
    frame.timestamp = 0;
    ndi_->send_send_audio_v3(sender_, &frame);
}

OutputStatus NdiOutput::status() const {
    OutputStatus status;
    {
        std::lock_guard guard(statusLock_);
        status.state = state_;
        status.message = message_;
    }
    status.framesOut = framesOut_.load();
    status.framesDropped = framesDropped_.load();
    status.connections = connections_.load();
    status.tallyProgram = tallyProgram_.load();
    status.tallyPreview = tallyPreview_.load();
    return status;
}

} // namespace qn::scanout
