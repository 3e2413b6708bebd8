#include <qn/scanout/DeckLinkOutput.h>

#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/DeckLinkDevices.h>
#include <qn/web/Log.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace qn::scanout {
namespace dl = decklink;

namespace {

struct Gen14 {
    using Rev = dl::Rev14;
};
struct Gen15 {
    using Rev = dl::Rev15;
};
struct Gen16 {
    using Rev = dl::Rev16;
};

const char* pixelWord(KeyingMode keying) { return keying == KeyingMode::None ? "UYVY" : "BGRA"; }

// Largest single-precision value below 2^31.
constexpr float kSampleScale = 2147483520.0f;

} // namespace

template <class Gen>
class DeckLinkOutput::Backend final : public DeckLinkOutput::Impl, public dl::IDeckLinkVideoOutputCallback<typename Gen::Rev> {
    using Rev = typename Gen::Rev;
    using Frame = dl::IDeckLinkMutableVideoFrame<Rev>;

public:
    explicit Backend(DeckLinkOutput& owner) : owner_(owner) {}
    ~Backend() override {
        std::vector<std::int32_t>().swap(samples_);
        free_.clear();
        for (Frame* frame : pool_) frame->Release();
        pool_.clear();
        keyer_.reset();
        output_.reset();
    }

    const char* apiName() const override { return Rev::name; }

    bool start(dl::IDeckLink* device, std::uint32_t displayMode, const VideoMode& mode, std::string& error) override {
        const auto& options = owner_.options_;
        const int index = options.device;
        output_ = queryInterface<dl::IDeckLinkOutput<Rev>>(device, Rev::output);
        if (!output_) {
            error = "device has no output";
            return false;
        }
        const bool keying = options.keying != KeyingMode::None;
        pixelFormat_ = keying ? dl::bmdFormat8BitBGRA : dl::bmdFormat8BitYUV;
        std::uint32_t actual = 0;
        bool supported = false;
        if (!dl::succeeded(output_->DoesSupportVideoMode(dl::bmdVideoConnectionUnspecified, displayMode, pixelFormat_,
                                                         dl::bmdNoVideoOutputConversion,
                                                         keying ? dl::bmdSupportedVideoModeKeying : 0, &actual,
                                                         &supported)) ||
            !supported) {
            error = "device does not support " + mode.label + " in " + pixelWord(options.keying);
            return false;
        }
        switch (setSdiLevel(device, options.sdiLevelA)) {
        case 1:
            logInfo("DeckLink #{}: 3G-SDI Level {} saved to the device settings", index, options.sdiLevelA ? "A" : "B");
            break;
        case 2:
            logWarn("DeckLink #{}: cannot set 3G-SDI Level {}, the device setting stays as it is", index,
                    options.sdiLevelA ? "A" : "B");
            break;
        default: break;
        }
        if (!dl::succeeded(output_->EnableVideoOutput(displayMode, dl::bmdVideoOutputFlagDefault))) {
            error = "EnableVideoOutput failed (device in use by another application?)";
            return false;
        }
        if (keying) {
            const bool external = options.keying == KeyingMode::External;
            keyer_ = queryInterface<dl::IDeckLinkKeyer>(device, dl::IID_IDeckLinkKeyer);
            if (!keyer_ || !dl::succeeded(keyer_->Enable(external))) {
                output_->DisableVideoOutput();
                error = external ? "external keying not supported" : "internal keying not supported";
                return false;
            }
            keyer_->SetLevel(std::uint8_t(std::clamp(options.keyLevel, 0, 255)));
        }
        height_ = mode.height;
        timeScale_ = mode.rate.num;
        frameDuration_ = mode.rate.den;
        rate_ = mode.rate;

        const std::int32_t rowBytes = mode.width * (keying ? 4 : 2);
        for (std::int32_t i = 0; i < options.preroll + 3; ++i) {
            Frame* frame = nullptr;
            if (!dl::succeeded(output_->CreateVideoFrame(mode.width, mode.height, rowBytes, pixelFormat_,
                                                         dl::bmdFrameFlagDefault, &frame)) ||
                !frame) {
                output_->DisableVideoOutput();
                error = "CreateVideoFrame failed";
                return false;
            }
            pool_.push_back(frame);
            VideoBufferAccess<Rev> access(frame, dl::bmdBufferAccessWrite);
            if (!access.bytes()) {
                output_->DisableVideoOutput();
                error = "cannot access DeckLink frame memory";
                return false;
            }
            const std::size_t bytes = std::size_t(mode.height) * std::size_t(frame->GetRowBytes());
            if (keying) {
                std::memset(access.bytes(), 0, bytes);
            } else {
                // Limited-range black: Cb 128, Y 16, Cr 128, Y 16.
                static constexpr std::uint8_t black[4] = {0x80, 0x10, 0x80, 0x10};
                for (std::size_t b = 0; b + 4 <= bytes; b += 4) std::memcpy(access.bytes() + b, black, 4);
            }
        }
        output_->SetScheduledFrameCompletionCallback(this);
        if (options.audio) {
            audioEnabled_ = dl::succeeded(output_->EnableAudioOutput(dl::bmdAudioSampleRate48kHz,
                                                                     dl::bmdAudioSampleType32bitInteger, 2,
                                                                     dl::bmdAudioOutputStreamTimestamped));
            if (!audioEnabled_) logWarn("DeckLink #{}: embedded audio not available", index);
        }
        {
            std::lock_guard guard(owner_.frameLock_);
            free_.assign(pool_.begin(), pool_.end());
            owner_.inFlight_ = 0;
            for (std::int32_t i = 0; i < options.preroll; ++i) {
                Frame* frame = free_.back();
                free_.pop_back();
                // Only a frame the card took is in flight; a refused one stays free.
                if (dl::succeeded(output_->ScheduleVideoFrame(frame, i * frameDuration_, frameDuration_, timeScale_)))
                    ++owner_.inFlight_;
                else
                    free_.push_back(frame);
            }
            nextIndex_ = options.preroll;
        }
        if (audioEnabled_) {
            output_->BeginAudioPreroll();
            const auto count = std::uint32_t(samplesForFrames(options.preroll, rate_));
            std::vector<std::int32_t> silence(std::size_t(count) * 2, 0);
            std::uint32_t written = 0;
            output_->ScheduleAudioSamples(silence.data(), count, 0, 48000, &written);
            output_->EndAudioPreroll();
        }
        if (dl::succeeded(output_->StartScheduledPlayback(0, timeScale_, 1.0))) {
            running = true;
            return true;
        }
        output_->SetScheduledFrameCompletionCallback(nullptr);
        if (audioEnabled_) output_->DisableAudioOutput();
        output_->DisableVideoOutput();
        error = "StartScheduledPlayback failed";
        return false;
    }

    void stop() override {
        std::int64_t actual = 0;
        (void)actual;
        output_->StopScheduledPlayback(0, nullptr, 0);
        output_->SetScheduledFrameCompletionCallback(nullptr);
        if (audioEnabled_) output_->DisableAudioOutput();
        output_->DisableVideoOutput();
        if (keyer_) keyer_->Disable();
    }

    void sendVideo(const FrameView& view) override {
        lastScheduled_ = -1;
        Frame* frame = nullptr;
        {
            std::lock_guard guard(owner_.frameLock_);
            if (free_.empty()) {
                ++owner_.framesDropped_;
                return;
            }
            frame = free_.back();
            free_.pop_back();
        }
        {
            VideoBufferAccess<Rev> access(frame, dl::bmdBufferAccessWrite);
            if (!access.bytes()) {
                std::lock_guard guard(owner_.frameLock_);
                free_.push_back(frame);
                ++owner_.framesDropped_;
                return;
            }
            const std::int64_t rowBytes = frame->GetRowBytes();
            const std::int64_t rows = std::min<std::int64_t>(height_, view.height);
            const auto stride = std::int64_t(view.stride);
            if (view.data && rows > 0) {
                if (rowBytes == stride) {
                    std::memcpy(access.bytes(), view.data, std::size_t(rows * stride));
                } else {
                    const auto length = std::size_t(std::min(stride, rowBytes));
                    for (std::int64_t i = 0; i < rows; ++i)
                        std::memcpy(access.bytes() + i * rowBytes, view.data + i * stride, length);
                }
            }
        }
        std::int64_t streamTime = 0;
        double speed = 0;
        if (dl::succeeded(output_->GetScheduledStreamTime(timeScale_, &streamTime, &speed)) && speed > 0) {
            const std::int64_t position = streamTime / frameDuration_;
            if (nextIndex_ <= position) {
                owner_.framesLate_ += position - nextIndex_ + 1;
                nextIndex_ = position + 2;
            }
        }
        const bool scheduled = dl::succeeded(
            output_->ScheduleVideoFrame(frame, nextIndex_ * frameDuration_, frameDuration_, timeScale_));
        std::lock_guard guard(owner_.frameLock_);
        if (!scheduled) {
            free_.push_back(frame);
            ++owner_.framesDropped_;
            return;
        }
        lastScheduled_ = nextIndex_;
        ++nextIndex_;
        ++owner_.inFlight_;
        ++owner_.framesOut_;
    }

    void sendAudio(const AudioBlock& block) override {
        if (!audioEnabled_ || lastScheduled_ < 0 || block.samplesPerChannel <= 0 || block.channelCount <= 0) return;
        const std::int64_t s = samplesForFrames(lastScheduled_, rate_);
        if (audioPosition_ < 0 || std::llabs(audioPosition_ - s) > block.samplesPerChannel / 2) audioPosition_ = s;
        const auto samples = std::size_t(block.samplesPerChannel);
        samples_.resize(samples * 2);
        for (int c = 0; c < 2; ++c) {
            const float* channel = block.channels[std::min(c, block.channelCount - 1)];
            for (std::size_t i = 0; i < samples; ++i) {
                float value = channel[i];
                // A NaN has no integer value: it goes out as silence.
                if (std::isnan(value)) value = 0.0f;
                value = std::clamp(value, -1.0f, 1.0f);
                samples_[i * 2 + std::size_t(c)] = std::int32_t(value * kSampleScale);
            }
        }
        std::uint32_t written = 0;
        output_->ScheduleAudioSamples(samples_.data(), std::uint32_t(samples), audioPosition_, 48000, &written);
        audioPosition_ += block.samplesPerChannel;
    }

    // The driver's callback object lives as long as the backend.
    dl::HRESULT QueryInterface(const dl::Guid& iid, void** object) override {
        if (iid == dl::IID_IUnknown || iid == Rev::outputCallback) {
            *object = static_cast<dl::IDeckLinkVideoOutputCallback<Rev>*>(this);
            return dl::S_OK;
        }
        *object = nullptr;
        return dl::E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }

    dl::HRESULT ScheduledFrameCompleted(dl::IDeckLinkVideoFrame<Rev>* frame, std::uint32_t result) override {
        if (result == dl::bmdOutputFrameDisplayedLate) ++owner_.framesLate_;
        else if (result == dl::bmdOutputFrameDropped) ++owner_.framesDropped_;
        {
            std::lock_guard guard(owner_.frameLock_);
            for (Frame* own : pool_) {
                if (static_cast<dl::IDeckLinkVideoFrame<Rev>*>(own) == frame) {
                    free_.push_back(own);
                    break;
                }
            }
            if (owner_.inFlight_ > 0) --owner_.inFlight_;
        }
        owner_.ready_.notify_one();
        return dl::S_OK;
    }
    dl::HRESULT ScheduledPlaybackHasStopped() override {
        owner_.ready_.notify_all();
        return dl::S_OK;
    }

private:
    DeckLinkOutput& owner_;
    ComPtr<dl::IDeckLinkOutput<Rev>> output_;
    ComPtr<dl::IDeckLinkKeyer> keyer_;
    std::vector<Frame*> pool_;
    std::vector<Frame*> free_;
    std::uint32_t pixelFormat_ = dl::bmdFormat8BitYUV;
    std::int64_t timeScale_ = 25;
    std::int64_t frameDuration_ = 1;
    FrameRate rate_{25, 1};
    std::int32_t height_ = 0;
    std::int64_t nextIndex_ = 0;
    std::int64_t lastScheduled_ = -1;
    std::int64_t audioPosition_ = -1;
    bool audioEnabled_ = false;
    std::vector<std::int32_t> samples_;
};

DeckLinkOutput::DeckLinkOutput(Options options) : options_(std::move(options)) {
    options_.preroll = std::clamp(options_.preroll, 2, 10);
}

DeckLinkOutput::~DeckLinkOutput() { stop(); }

FrameFormat DeckLinkOutput::frameFormat() const {
    FrameFormat format;
    format.format = options_.keying == KeyingMode::None ? PixelFormat::UYVY : PixelFormat::BGRA;
    return format;
}

void DeckLinkOutput::fail(const std::string& text) {
    {
        std::lock_guard guard(statusLock_);
        // The channel's retry failing alike changes nothing worth a line.
        if (state_ == OutputError && message_ == text) return;
        state_ = OutputError;
        message_ = text;
    }
    logError("DeckLink #{}: {}", options_.device, text);
}

bool DeckLinkOutput::start(const VideoMode& mode) {
    stop();
    ComScope apartment;
    const auto displayMode = deckLinkDisplayMode(mode.name);
    if (!displayMode) {
        fail("format " + mode.label + " cannot be output over SDI");
        return false;
    }
    std::string error;
    ComPtr<dl::IDeckLink> device(openDeckLinkDevice(options_.persistentId, options_.device, error));
    if (!device) {
        fail(error);
        return false;
    }
    std::unique_ptr<Impl> backend;
    if (queryInterface<dl::IDeckLinkOutput<dl::Rev16>>(device.get(), dl::Rev16::output))
        backend = std::make_unique<Backend<Gen16>>(*this);
    else if (queryInterface<dl::IDeckLinkOutput<dl::Rev15>>(device.get(), dl::Rev15::output))
        backend = std::make_unique<Backend<Gen15>>(*this);
    else if (queryInterface<dl::IDeckLinkOutput<dl::Rev14>>(device.get(), dl::Rev14::output))
        backend = std::make_unique<Backend<Gen14>>(*this);
    if (!backend) {
        const DeckLinkAttributes attributes = readDeckLinkAttributes(device.get());
        if (!attributes.valid || (attributes.videoIOSupport & 2))
            fail("device has no output supported by this Desktop Video version");
        else
            fail("connector is configured as input (change it in Blackmagic Desktop Video Setup)");
        return false;
    }
    if (!backend->start(device.get(), *displayMode, mode, error)) {
        fail(error);
        return false;
    }
    {
        std::lock_guard guard(frameLock_);
        backend_ = std::move(backend);
    }
    framesOut_ = 0;
    framesDropped_ = 0;
    framesLate_ = 0;
    {
        std::lock_guard guard(statusLock_);
        state_ = OutputRunning;
        message_.clear();
    }
    const char* keyingText = options_.keying == KeyingMode::Internal   ? ", internal key"
                             : options_.keying == KeyingMode::External ? ", external key"
                                                                       : "";
    const bool threeG = mode.height == 1080 && !mode.interlaced &&
                        double(mode.rate.num) / double(mode.rate.den) > 30.5;
    const char* levelText = !threeG ? "" : options_.sdiLevelA ? ", 3G Level A" : ", 3G Level B";
    logInfo("DeckLink #{} started: {} ({}{}{}, driver API {})", options_.device, mode.label, pixelWord(options_.keying),
            keyingText, levelText, backend_->apiName());
    return true;
}

void DeckLinkOutput::stop() {
    if (!backend_) return;
    ComScope apartment;
    {
        std::lock_guard guard(frameLock_);
        backend_->running = false;
    }
    ready_.notify_all();
    backend_->stop();
    {
        std::lock_guard guard(frameLock_);
        backend_.reset();
        inFlight_ = 0;
    }
    {
        std::lock_guard guard(statusLock_);
        if (state_ == OutputRunning) state_ = OutputStopped;
    }
    logInfo("DeckLink #{} stopped", options_.device);
}

void DeckLinkOutput::sendVideo(const FrameView& frame) {
    if (backend_ && backend_->running) backend_->sendVideo(frame);
}

void DeckLinkOutput::sendAudio(const AudioBlock& audio) {
    if (backend_ && backend_->running) backend_->sendAudio(audio);
}

bool DeckLinkOutput::waitReady(std::int32_t timeoutMs) {
    std::unique_lock guard(frameLock_);
    if (!backend_ || !backend_->running) return false;
    const auto now = std::chrono::steady_clock::now();
    const auto deadline = timeoutMs > 0 ? now + std::chrono::milliseconds(timeoutMs) : now;
    const auto roomOrGone = [&] { return !(backend_ && backend_->running && inFlight_ >= options_.preroll); };
    const bool met = ready_.wait_until(guard, deadline, roomOrGone);
    return met && backend_ && backend_->running;
}

OutputStatus DeckLinkOutput::status() const {
    OutputStatus status;
    {
        std::lock_guard guard(statusLock_);
        status.state = state_;
        status.message = message_;
    }
    status.framesOut = framesOut_.load();
    status.framesDropped = framesDropped_.load();
    status.framesLate = framesLate_.load();
    std::lock_guard guard(frameLock_);
    status.buffered = backend_ ? inFlight_ : -1;
    return status;
}

} // namespace qn::scanout
