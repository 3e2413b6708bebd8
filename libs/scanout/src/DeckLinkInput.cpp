#include <qn/scanout/DeckLinkInput.h>

#include <qn/scanout/DeckLinkDevices.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Log.h>

#include <numeric>
#include <vector>

namespace qn::scanout {
namespace dl = decklink;

namespace {

struct InGen14 {
    using Rev = dl::Rev14;
};
struct InGen15 {
    using Rev = dl::Rev15;
};
struct InGen16 {
    using Rev = dl::Rev16;
};

struct ModeInfo {
    FrameRate rate{25, 1};
    bool interlaced = false;
    std::string text;
};

ModeInfo modeInfoOfName(const std::string& name) {
    ModeInfo info;
    if (const auto mode = findVideoMode(name)) {
        info.rate = mode->rate;
        info.interlaced = mode->interlaced;
        info.text = mode->label;
    }
    return info;
}

ModeInfo modeInfoOfDisplayMode(dl::IDeckLinkDisplayMode* mode) {
    ModeInfo info;
    std::int64_t duration = 0, scale = 0;
    if (dl::succeeded(mode->GetFrameRate(&duration, &scale)) && duration > 0 && scale > 0) {
        const std::int64_t g = std::gcd(scale, duration);
        info.rate = FrameRate{std::int32_t(scale / g), std::int32_t(duration / g)};
    }
    const std::uint32_t dominance = mode->GetFieldDominance();
    info.interlaced = dominance == dl::bmdUpperFieldFirst || dominance == dl::bmdLowerFieldFirst;
    dl::Text name = nullptr;
    if (dl::succeeded(mode->GetName(&name))) info.text = takeDriverText(name);
    else takeDriverText(name);
    if (info.text.empty()) info.text = fmt::format("{}x{}", mode->GetWidth(), mode->GetHeight());
    return info;
}

} // namespace

template <class Gen>
class DeckLinkInput::Backend final : public DeckLinkInput::Impl, public dl::IDeckLinkInputCallback<typename Gen::Rev> {
    using Rev = typename Gen::Rev;

public:
    explicit Backend(DeckLinkInput& owner) : owner_(owner) {}
    ~Backend() override { input_.reset(); }

    const char* apiName() const override { return Rev::name; }

    bool open(dl::IDeckLink* card, std::string& error) override {
        const auto& options = owner_.options_;
        input_ = queryInterface<dl::IDeckLinkInput<Rev>>(card, Rev::input);
        if (!input_) {
            error = "device has no input";
            return false;
        }
        if (options.format == "auto") {
            if (!readDeckLinkAttributes(card).formatDetection) {
                error = "this device cannot detect the input format: choose the format in the channel settings";
                return false;
            }
            autodetect_ = true;
        }
        std::string name = autodetect_ ? options.fallbackFormat : options.format;
        auto displayMode = deckLinkDisplayMode(name);
        const auto supports = [&](std::uint32_t mode) {
            std::uint32_t actual = 0;
            bool supported = false;
            return dl::succeeded(input_->DoesSupportVideoMode(dl::bmdVideoConnectionUnspecified, mode,
                                                              dl::bmdFormat8BitYUV, dl::bmdNoVideoOutputConversion, 0,
                                                              &actual, &supported)) &&
                   supported;
        };
        if (!displayMode || !supports(*displayMode)) {
            if (!autodetect_) {
                const auto mode = findVideoMode(name);
                error = "device cannot capture " + (mode ? mode->label : std::string());
                return false;
            }
            for (const auto& row : deckLinkModeTable()) {
                if (supports(row.displayMode)) {
                    name = std::string(row.name);
                    displayMode = row.displayMode;
                    break;
                }
            }
        }
        mode_ = modeInfoOfName(name);
        if (!dl::succeeded(input_->EnableVideoInput(displayMode.value_or(0), dl::bmdFormat8BitYUV,
                                                    autodetect_ ? dl::bmdVideoInputEnableFormatDetection : 0))) {
            error = "EnableVideoInput failed (in use by another application, or the connector is set to output?)";
            return false;
        }
        if (options.audio) {
            audioEnabled_ = dl::succeeded(
                input_->EnableAudioInput(dl::bmdAudioSampleRate48kHz, dl::bmdAudioSampleType32bitInteger, 2));
            if (!audioEnabled_) logWarn("DeckLink input #{}: embedded audio not available", options.device);
        }
        {
            std::lock_guard guard(lock_);
            running_ = true;
        }
        input_->SetCallback(this);
        if (dl::succeeded(input_->StartStreams())) return true;
        stop();
        audioEnabled_ = false;
        error = "StartStreams failed";
        return false;
    }

    void stop() override {
        {
            std::lock_guard guard(lock_);
            running_ = false;
        }
        input_->StopStreams();
        input_->SetCallback(nullptr);
        if (audioEnabled_) input_->DisableAudioInput();
        input_->DisableVideoInput();
    }

    dl::HRESULT QueryInterface(const dl::Guid& iid, void** object) override {
        if (iid == dl::IID_IUnknown || iid == Rev::inputCallback) {
            *object = static_cast<dl::IDeckLinkInputCallback<Rev>*>(this);
            return dl::S_OK;
        }
        *object = nullptr;
        return dl::E_NOINTERFACE;
    }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }

    dl::HRESULT VideoInputFormatChanged(std::uint32_t, dl::IDeckLinkDisplayMode* mode,
                                        std::uint32_t detectedFlags) override {
        const InputThreadScope own(owner_);
        std::lock_guard guard(lock_);
        if (!running_ || !autodetect_ || !mode) return dl::S_OK;
        const int index = owner_.options_.device;
        if ((detectedFlags & dl::bmdDetectedVideoInputRGB444) && !rgbWarned_) {
            rgbWarned_ = true;
            logWarn("DeckLink input #{}: RGB 4:4:4 signal, captured as YCbCr 4:2:2", index);
        }
        input_->PauseStreams();
        input_->EnableVideoInput(mode->GetDisplayMode(), dl::bmdFormat8BitYUV, dl::bmdVideoInputEnableFormatDetection);
        input_->FlushStreams();
        input_->StartStreams();
        mode_ = modeInfoOfDisplayMode(mode);
        logInfo("DeckLink input #{}: signal is {}", index, mode_.text);
        return dl::S_OK;
    }

    dl::HRESULT VideoInputFrameArrived(dl::IDeckLinkVideoFrame<Rev>* frame,
                                       dl::IDeckLinkAudioInputPacket<Rev>* audio) override {
        const InputThreadScope own(owner_);
        std::lock_guard guard(lock_);
        if (!running_) return dl::S_OK;
        if (audio && audioEnabled_ && owner_.onAudio_) {
            const std::int64_t n = audio->GetSampleFrameCount();
            void* bytes = nullptr;
            if (n > 0 && dl::succeeded(audio->GetBytes(&bytes)) && bytes) {
                const auto* samples = static_cast<const std::int32_t*>(bytes);
                left_.resize(std::size_t(n));
                right_.resize(std::size_t(n));
                constexpr float scale = 1.0f / 2147483648.0f;
                for (std::int64_t i = 0; i < n; ++i) {
                    left_[std::size_t(i)] = float(samples[2 * i]) * scale;
                    right_[std::size_t(i)] = float(samples[2 * i + 1]) * scale;
                }
                const float* channels[2] = {left_.data(), right_.data()};
                InputAudio block;
                block.channels = channels;
                block.channelCount = 2;
                block.samplesPerChannel = std::int32_t(n);
                block.sampleRate = 48000;
                owner_.onAudio_(block);
            }
        }
        if (!frame) return dl::S_OK;
        if (frame->GetFlags() & dl::bmdFrameHasNoInputSource) {
            if (receiving_ || !noSignalReported_) {
                receiving_ = false;
                noSignalReported_ = true;
                owner_.setState(InputWaiting, "no signal");
            }
            return dl::S_OK;
        }
        if (frame->GetPixelFormat() != dl::bmdFormat8BitYUV) return dl::S_OK;
        VideoBufferAccess<Rev> access(frame, dl::bmdBufferAccessRead);
        if (!access.bytes()) return dl::S_OK;
        const auto width = std::int32_t(frame->GetWidth());
        const auto height = std::int32_t(frame->GetHeight());
        if (!receiving_) {
            receiving_ = true;
            {
                std::lock_guard status(owner_.statusLock_);
                owner_.status_.description = fmt::format("{} ({}x{}){}", mode_.text, width, height,
                                                         audioEnabled_ ? ", audio 2 ch" : "");
            }
            owner_.setState(InputReceiving, "");
        }
        InputVideoFrame picture;
        picture.format = PixelFormat::UYVY;
        picture.width = width;
        picture.height = height;
        picture.data = access.bytes();
        picture.stride = frame->GetRowBytes();
        picture.size = picture.stride * height;
        picture.sequence = owner_.framesIn_.load();
        picture.straightAlpha = false;
        picture.opaque = true;
        picture.bt709 = height >= 720 ? 1 : 0;
        picture.rate = mode_.rate;
        picture.interlaced = mode_.interlaced;
        ++owner_.framesIn_;
        if (owner_.onVideo_) owner_.onVideo_(picture);
        return dl::S_OK;
    }

private:
    DeckLinkInput& owner_;
    ComPtr<dl::IDeckLinkInput<Rev>> input_;
    std::mutex lock_;
    bool running_ = false;
    bool autodetect_ = false;
    bool audioEnabled_ = false;
    bool receiving_ = false;
    bool noSignalReported_ = false;
    bool rgbWarned_ = false;
    ModeInfo mode_;
    std::vector<float> left_;
    std::vector<float> right_;
};

DeckLinkInput::DeckLinkInput(Options options) : options_(std::move(options)) {}

DeckLinkInput::~DeckLinkInput() { stop(); }

void DeckLinkInput::setState(std::int32_t state, const std::string& message) {
    std::lock_guard guard(statusLock_);
    if (status_.state == state && status_.message == message) return;
    if (state == InputReceiving)
        logInfo("DeckLink input #{}: receiving {}", options_.device, status_.description);
    else if (state == InputWaiting || state == InputError)
        logWarn("DeckLink input #{}: {}", options_.device, message);
    status_.state = state;
    status_.message = message;
}

bool DeckLinkInput::start(InputVideoCallback onVideo, InputAudioCallback onAudio) {
    stop();
    ComScope apartment;
    onVideo_ = std::move(onVideo);
    onAudio_ = std::move(onAudio);
    std::string error;
    ComPtr<dl::IDeckLink> card(openDeckLinkDevice(options_.persistentId, options_.device, error));
    if (!card) {
        setState(InputError, error);
        return false;
    }
    std::unique_ptr<Impl> backend;
    if (queryInterface<dl::IDeckLinkInput<dl::Rev16>>(card.get(), dl::Rev16::input))
        backend = std::make_unique<Backend<InGen16>>(*this);
    else if (queryInterface<dl::IDeckLinkInput<dl::Rev15>>(card.get(), dl::Rev15::input))
        backend = std::make_unique<Backend<InGen15>>(*this);
    else if (queryInterface<dl::IDeckLinkInput<dl::Rev14>>(card.get(), dl::Rev14::input))
        backend = std::make_unique<Backend<InGen14>>(*this);
    if (!backend) {
        const DeckLinkAttributes attributes = readDeckLinkAttributes(card.get());
        if (!attributes.valid || (attributes.videoIOSupport & 1))
            setState(InputError, "device has no input supported by this Desktop Video version");
        else
            setState(InputError, "connector is configured as output (change it in Blackmagic Desktop Video Setup)");
        return false;
    }
    framesIn_ = 0;
    {
        std::lock_guard guard(statusLock_);
        status_.description.clear();
    }
    setState(InputWaiting, "waiting for signal");
    if (!backend->open(card.get(), error)) {
        setState(InputError, error);
        return false;
    }
    backend_ = std::move(backend);
    logInfo("DeckLink input #{} started ({}, driver API {})", options_.device,
            options_.format == "auto" ? std::string("format detection") : options_.format, backend_->apiName());
    return true;
}

void DeckLinkInput::stop() {
    if (refuseStopOnOwnThread(*this, fmt::format("DeckLink input #{}", options_.device))) return;
    if (!backend_) return;
    ComScope apartment;
    backend_->stop();
    backend_.reset();
    {
        std::lock_guard guard(statusLock_);
        status_.state = InputStopped;
        status_.message.clear();
    }
    logInfo("DeckLink input #{} stopped", options_.device);
}

InputStatus DeckLinkInput::status() const {
    InputStatus copy;
    {
        std::lock_guard guard(statusLock_);
        copy = status_;
    }
    copy.framesIn = framesIn_.load();
    return copy;
}

} // namespace qn::scanout
