#include <qn/scanout/AudioDeviceOutput.h>

#include <qn/browser/PulseClient.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/web/Log.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "linux/AudioDevicePulse.h"

namespace qn::scanout {
namespace {

// 40 ms at 48 kHz before the FIFO starts to play.
constexpr std::int32_t fifoTargetSamples = 1920;
constexpr int listTimeoutMs = 5000;
// Waits between the render thread's own attempts to open the device again.
constexpr int firstRetryMs = 250;
constexpr int longestRetryMs = 2000;

float clampVolume(float volume) {
    // Also a NaN ends up silent rather than in the samples.
    return volume >= 0.0f ? std::min(volume, 1.0f) : 0.0f;
}

} // namespace

struct AudioDeviceOutput::RenderState {
    AudioFifo fifo{fifoTargetSamples};
    std::atomic<bool> running{true};
    std::atomic<bool> playing{false}; // the stream is open and fed
    std::thread thread;
    platform::PulsePlayback playback; // its main loop is the wake event
};

AudioDeviceOutput::AudioDeviceOutput(Options options)
    : device_(std::move(options.device)), volume_(clampVolume(options.volume)) {}

AudioDeviceOutput::~AudioDeviceOutput() { stop(); }

void AudioDeviceOutput::setStatus(std::int32_t state, const std::string& message) {
    std::lock_guard lock(statusLock_);
    state_ = state;
    message_ = message;
}

// The first attempt's result goes to start; after a failure, or when the
// device is lost while playing, the thread tries again by itself after a
// wait that doubles up to a bound, until it plays again or is stopped. Only
// the first failure of a series is logged; the channel's own retry restarts
// the thread at any time.
void AudioDeviceOutput::renderThread(RenderState& state, std::string device, std::promise<std::string> result) {
    std::optional<std::promise<std::string>> pending(std::move(result));
    int retryMs = firstRetryMs;
    while (state.running.load()) {
        bool opened = false;
        const std::string failure =
            state.playback.run(device, state.fifo, state.running, volume_, [&](const std::string& text) {
                if (text.empty()) {
                    // What was queued before a loss is old by now.
                    if (!pending) state.fifo.reset();
                    opened = true;
                    state.playing = true;
                    setStatus(OutputRunning, {});
                } else if (pending) {
                    setStatus(OutputError, text);
                }
                if (pending) {
                    pending->set_value(text);
                    pending.reset();
                }
            });
        state.playing = false;
        if (pending) {
            setStatus(OutputError, "audio device error");
            pending->set_value("audio device error");
            pending.reset();
        }
        if (opened) {
            retryMs = firstRetryMs;
            if (failure.empty()) break; // stopped
            qn::logError("Local audio: {}", failure);
            std::lock_guard lock(statusLock_);
            if (state_ == OutputRunning) {
                state_ = OutputError;
                message_ = "audio device lost";
            }
        }
        state.playback.pause(retryMs, state.running);
        retryMs = std::min(retryMs * 2, longestRetryMs);
    }
}

bool AudioDeviceOutput::start(const VideoMode& /*mode*/) {
    stop();
    auto state = std::make_unique<RenderState>();
    std::promise<std::string> promise;
    auto result = promise.get_future();
    state->thread = std::thread(&AudioDeviceOutput::renderThread, this, std::ref(*state), device_, std::move(promise));
    const std::string text = result.get();
    // Kept also after a failure: the thread goes on trying.
    render_ = std::move(state);
    if (!text.empty()) {
        qn::logError("Local audio: {}", text);
        return false;
    }
    framesOut_ = 0;
    return true;
}

void AudioDeviceOutput::stop() {
    if (!render_) return;
    render_->running = false;
    render_->playback.wake();
    render_->thread.join();
    render_.reset();
    std::lock_guard lock(statusLock_);
    if (state_ == OutputRunning) state_ = OutputStopped;
}

void AudioDeviceOutput::sendAudio(const AudioBlock& audio) {
    if (!render_) return;
    if (!render_->playing.load()) {
        std::lock_guard lock(statusLock_);
        if (state_ == OutputRunning) {
            state_ = OutputError;
            message_ = "audio device lost";
        }
        return;
    }
    render_->fifo.write(audio.channels, audio.channelCount, audio.samplesPerChannel);
    framesOut_.fetch_add(1);
}

void AudioDeviceOutput::setVolume(float volume) { volume_.store(clampVolume(volume)); }

OutputStatus AudioDeviceOutput::status() const {
    OutputStatus status;
    {
        std::lock_guard lock(statusLock_);
        status.state = state_;
        status.message = message_;
    }
    status.framesOut = framesOut_.load();
    return status;
}

std::vector<AudioDevice> listAudioOutputDevices() {
    std::vector<AudioDevice> devices;
    auto client = browser::PulseClient::connect("LumoraNative", listTimeoutMs, nullptr);
    if (!client) return devices;
    const std::string defaultName = client->defaultSinkName(listTimeoutMs).value_or("");
    const auto sinks = client->listSinks(listTimeoutMs);
    if (!sinks) return devices;
    for (const auto& sink : *sinks) devices.push_back({sink.name, sink.description, sink.name == defaultName});
    return devices;
}

} // namespace qn::scanout
