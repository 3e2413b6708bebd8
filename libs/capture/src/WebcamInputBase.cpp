#include <qn/capture/WebcamInput.h>

#include <qn/web/Log.h>

#include <fmt/format.h>

#include <chrono>

namespace qn::capture {

namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kSilenceNs = 2'000'000'000;

} // namespace

WebcamInputBase::WebcamInputBase(Options options, WebcamChannelMode mode)
    : options_(std::move(options)), mode_(mode) {}

WebcamInputBase::~WebcamInputBase() = default;

std::string WebcamInputBase::describe() const { return pictureText_ + audioNote_; }

bool WebcamInputBase::start(scanout::InputVideoCallback onVideo, scanout::InputAudioCallback onAudio) {
    closeDevice();
    stopMicrophone();
    {
        std::lock_guard lock(lock_);
        status_.state = scanout::InputStopped;
        status_.message.clear();
        audioNote_.clear();
    }
    onVideo_ = std::move(onVideo);
    onAudio_ = std::move(onAudio);
    framesIn_ = 0;
    lastFrameNs_ = 0;

    if (!options_.audioDevice.empty()) {
        prepareAudio();
        auto microphone =
            std::make_unique<MicrophoneCapture>(options_.audioDevice == "default" ? std::string() : options_.audioDevice);
        std::string reason;
        const bool ok = microphone->start(
            [this](const scanout::InputAudio& block) {
                const scanout::InputThreadScope own(*this);
                if (onAudio_) onAudio_(block);
            },
            reason, [this](const std::string& lost) { onMicrophoneLost(lost); });
        std::lock_guard lock(lock_);
        if (ok) {
            audioNote_ = ", audio: " + microphone->name();
            microphone_ = std::move(microphone);
        } else {
            qn::logWarn("Webcam '{}': no audio: {}", options_.name, reason);
            audioNote_ = ", no audio (" + reason + ")";
        }
    }
    {
        std::lock_guard lock(lock_);
        status_.state = scanout::InputWaiting;
        status_.message = "opening the camera";
    }
    std::string error;
    if (openDevice(error)) return true;
    stopMicrophone();
    setError(error);
    return false;
}

void WebcamInputBase::stopMicrophone() {
    if (microphone_) {
        microphone_->stop();
        microphone_.reset();
    }
}

void WebcamInputBase::stop() {
    if (scanout::refuseStopOnOwnThread(*this, fmt::format("Webcam '{}'", options_.name))) return;
    closeDevice();
    stopMicrophone();
    std::lock_guard lock(lock_);
    status_.state = scanout::InputStopped;
    status_.message.clear();
}

scanout::InputStatus WebcamInputBase::status() const {
    scanout::InputStatus copy;
    {
        std::lock_guard lock(lock_);
        copy = status_;
    }
    copy.framesIn = framesIn_.load();
    if (copy.state == scanout::InputReceiving && steadyNs() - lastFrameNs_.load() > kSilenceNs) {
        copy.state = scanout::InputWaiting;
        copy.message = "the camera sends no video";
    }
    return copy;
}

void WebcamInputBase::setState(std::int32_t state, const std::string& message) {
    std::lock_guard lock(lock_);
    if (state != status_.state || message != status_.message) {
        if (state == scanout::InputReceiving)
            qn::logInfo("Webcam '{}': receiving {}", options_.name, status_.description);
        else if (state == scanout::InputWaiting || state == scanout::InputError)
            qn::logWarn("Webcam '{}': {}", options_.name, message);
    }
    status_.state = state;
    status_.message = message;
}

void WebcamInputBase::onFrame(const scanout::InputVideoFrame& frame) {
    lastFrameNs_ = steadyNs();
    if (framesIn_.fetch_add(1) == 0) {
        {
            std::lock_guard lock(lock_);
            pictureText_ = fmt::format("{}x{} {:.4g}p", frame.width, frame.height,
                                       frame.rate.den ? double(frame.rate.num) / frame.rate.den : 0.0);
            status_.description = describe();
        }
        setState(scanout::InputReceiving, "");
    }
    if (onVideo_) onVideo_(frame);
}

// The picture goes on; the description says the sound is gone.
void WebcamInputBase::onMicrophoneLost(const std::string& reason) {
    std::lock_guard lock(lock_);
    audioNote_ = ", no audio (" + reason + ")";
    if (!pictureText_.empty()) status_.description = describe();
}

} // namespace qn::capture
