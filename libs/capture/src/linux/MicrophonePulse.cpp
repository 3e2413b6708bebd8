#include <qn/capture/MicrophoneCapture.h>

#include <qn/browser/PulseClient.h>
#include <qn/web/Log.h>

#include <pulse/error.h>
#include <pulse/stream.h>

#include <atomic>
#include <future>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace qn::capture {

namespace {

constexpr int kServerTimeoutMs = 5000;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFrameBytes = 8; // two float channels

// Time-critical where the system allows it; said once otherwise.
void raiseCapturePriority() {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR) + 1;
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return;
    static std::once_flag once;
    std::call_once(once, [] { qn::logInfo("Audio input: real-time priority is not allowed here, normal priority"); });
}

} // namespace

struct MicrophoneCapture::State {
    scanout::InputAudioCallback onAudio;
    std::function<void(const std::string&)> onLost;
    std::atomic<bool> running{true};
    std::thread thread;
    std::mutex loopMutex; // the loop is woken only while it exists
    pa_mainloop* loop = nullptr;
    std::string name;
};

namespace {

struct Capture {
    MicrophoneCapture::State& state;
    std::string deviceId;
    std::promise<std::string> result;
    std::vector<float> left, right;
    pa_stream* stream = nullptr;
    bool lost = false;

    void deliver(const float* interleaved, std::size_t frames) {
        left.resize(frames);
        right.resize(frames);
        for (std::size_t i = 0; i < frames; ++i) {
            left[i] = interleaved ? interleaved[2 * i] : 0.0f;
            right[i] = interleaved ? interleaved[2 * i + 1] : 0.0f;
        }
        const float* channels[2] = {left.data(), right.data()};
        scanout::InputAudio block;
        block.channels = channels;
        block.channelCount = 2;
        block.samplesPerChannel = static_cast<std::int32_t>(frames);
        block.sampleRate = static_cast<std::int32_t>(kRate);
        if (state.onAudio) state.onAudio(block);
    }

    void drain() {
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
            // A hole (data null) is silence of its full length.
            deliver(static_cast<const float*>(data), bytes / kFrameBytes);
            pa_stream_drop(stream);
        }
    }

    void fail(const std::string& reason) {
        if (lost) return;
        lost = true;
        qn::logError("Audio input '{}': {}", state.name, reason);
        state.running = false;
        if (state.onLost) state.onLost(reason);
    }

    void run() {
        raiseCapturePriority();
        std::string error;
        auto client = browser::PulseClient::connect("Varnel Lumora Native microphone", kServerTimeoutMs, &error);
        if (!client) return result.set_value("audio device enumerator unavailable");

        std::string source = deviceId;
        if (source.empty()) {
            const auto name = client->defaultSourceName(kServerTimeoutMs);
            if (!name || name->empty()) return result.set_value("no default audio input");
            source = *name;
        }
        const auto found = client->findSource(source, kServerTimeoutMs);
        if (!found) {
            if (deviceId.empty()) return result.set_value("no default audio input");
            // A sink plays; only its monitor (a source) records.
            if (const auto sink = client->findSink(source, kServerTimeoutMs))
                return result.set_value("no capture service on " + sink->description);
            return result.set_value("audio input not found");
        }
        state.name = found->description.empty() ? found->name : found->description;

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        stream = pa_stream_new(client->context(), "Microphone", &spec, &map);
        if (!stream) return result.set_value("cannot open " + state.name);
        pa_stream_set_read_callback(
            stream, [](pa_stream*, std::size_t, void* user) { static_cast<Capture*>(user)->drain(); }, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = kRate / 50 * kFrameBytes; // 20 ms
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, found->name.c_str(), &attr, flags) < 0) {
            closeStream();
            return result.set_value("cannot initialize " + state.name);
        }
        const bool settled = client->runUntil(
            [&] { return pa_stream_get_state(stream) != PA_STREAM_CREATING && pa_stream_get_state(stream) != PA_STREAM_UNCONNECTED; },
            kServerTimeoutMs);
        if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
            closeStream();
            return result.set_value("cannot start " + state.name);
        }
        {
            std::lock_guard lock(state.loopMutex);
            state.loop = client->loop();
        }
        result.set_value("");

        while (state.running) {
            if (pa_mainloop_iterate(client->loop(), 1, nullptr) < 0) {
                fail("device error");
                break;
            }
            const auto streamState = pa_stream_get_state(stream);
            if (streamState == PA_STREAM_FAILED || streamState == PA_STREAM_TERMINATED) fail("device removed");
            else if (!client->ready()) fail("device error");
        }
        {
            std::lock_guard lock(state.loopMutex);
            state.loop = nullptr;
        }
        closeStream();
    }

    void closeStream() {
        if (!stream) return;
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
    }
};

} // namespace

MicrophoneCapture::MicrophoneCapture(std::string deviceId) : deviceId_(std::move(deviceId)) {}

MicrophoneCapture::~MicrophoneCapture() { stop(); }

bool MicrophoneCapture::start(scanout::InputAudioCallback onAudio, std::string& error,
                              std::function<void(const std::string&)> onLost) {
    stop();
    auto state = std::make_unique<State>();
    state->onAudio = std::move(onAudio);
    state->onLost = std::move(onLost);
    auto capture = std::make_unique<Capture>(Capture{*state, deviceId_, {}, {}, {}, nullptr, false});
    std::future<std::string> result = capture->result.get_future();
    state->thread = std::thread([c = std::move(capture)] { c->run(); });
    error = result.get();
    if (!error.empty()) {
        state->running = false;
        state->thread.join();
        return false;
    }
    name_ = state->name;
    qn::logInfo("Recording audio from '{}'", name_);
    state_ = std::move(state);
    return true;
}

void MicrophoneCapture::stop() {
    if (!state_) return;
    state_->running = false;
    {
        // A wake-up before the loop polls is kept, so one is enough.
        std::lock_guard lock(state_->loopMutex);
        if (state_->loop) pa_mainloop_wakeup(state_->loop);
    }
    state_->thread.join();
    state_.reset();
}

} // namespace qn::capture
