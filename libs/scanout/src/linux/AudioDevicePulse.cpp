#include "linux/AudioDevicePulse.h"

#include <qn/browser/PulseClient.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/web/Log.h>

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

namespace qn::scanout::platform {
namespace {

// Each set-up wait on the server is bounded, so a hung server cannot stop the channel's clock.
constexpr int stepTimeoutMs = 5000;
// A wait without a write request still looks at the stream this often.
constexpr int idleWaitUs = 200'000;
constexpr int sampleRate = 48000;
constexpr int channelCount = 2;
constexpr std::size_t frameBytes = channelCount * sizeof(float);
// The stream's target length: 30 ms.
constexpr std::uint32_t bufferFrames = sampleRate * 30 / 1000;

struct Stream {
    pa_stream* stream = nullptr;
    ~Stream() {
        if (!stream) return;
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
    }
};

} // namespace

PulsePlayback::PulsePlayback() : loop_(pa_mainloop_new()) {}

PulsePlayback::~PulsePlayback() {
    if (loop_) pa_mainloop_free(loop_);
}

void PulsePlayback::wake() {
    if (loop_) pa_mainloop_wakeup(loop_);
}

void PulsePlayback::pause(int ms, const std::atomic<bool>& running) {
    if (!loop_) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (running.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        // Nothing else is on the loop between attempts: only the wake-up ends the poll early.
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0)
            return;
    }
}

std::string PulsePlayback::run(const std::string& device, AudioFifo& fifo, const std::atomic<bool>& running,
                               const std::atomic<float>& volume,
                               const std::function<void(const std::string&)>& started) {
    raiseAudioThreadPriority();
    pthread_setname_np(pthread_self(), "qn-audio-out");

    std::string why;
    auto client = loop_ ? browser::PulseClient::connect(loop_, "LumoraNative", stepTimeoutMs, &why) : nullptr;
    if (!client) {
        started("audio device enumerator unavailable");
        return {};
    }

    std::optional<browser::PulseSink> sink;
    if (!device.empty()) {
        // The pages' capture sinks are not devices: playing into one would feed a page capture.
        if (!browser::isPageCaptureSink(device)) sink = client->findSink(device, stepTimeoutMs);
        if (!sink) {
            started("audio device not found");
            return {};
        }
    } else {
        const auto defaultName = client->defaultSinkName(stepTimeoutMs);
        if (defaultName && !defaultName->empty() && !browser::isPageCaptureSink(*defaultName))
            sink = client->findSink(*defaultName, stepTimeoutMs);
        if (!sink) {
            started("no default audio output");
            return {};
        }
    }
    const std::string& name = sink->description;

    pa_context* context = client->context();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sampleRate, channelCount};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    Stream s;
    s.stream = pa_stream_new(context, "Local audio", &spec, &map);
    if (!s.stream) {
        started("cannot open " + name);
        return {};
    }
    bool writeRequested = false;
    pa_stream_set_write_callback(
        s.stream, [](pa_stream*, std::size_t, void* user) { *static_cast<bool*>(user) = true; }, &writeRequested);

    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = bufferFrames * frameBytes;
    attr.prebuf = 0; // plays at once, silence when nothing is queued
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // Not moved to another sink when this one goes: the stream fails instead.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
    const auto streamState = [&] { return pa_stream_get_state(s.stream); };
    if (pa_stream_connect_playback(s.stream, sink->name.c_str(), &attr, flags, nullptr, nullptr) < 0 ||
        !client->runUntil([&] { return streamState() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(streamState()); },
                          stepTimeoutMs) ||
        streamState() != PA_STREAM_READY) {
        started("cannot initialize " + name);
        return {};
    }

    // One buffer of silence to start with.
    if (const pa_buffer_attr* actual = pa_stream_get_buffer_attr(s.stream)) {
        std::size_t bytes = actual->tlength - actual->tlength % frameBytes;
        void* data = nullptr;
        if (bytes > 0 && pa_stream_begin_write(s.stream, &data, &bytes) == 0 && data) {
            bytes -= bytes % frameBytes;
            std::memset(data, 0, bytes);
            pa_stream_write(s.stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
        }
    }

    struct Corked {
        bool done = false;
        bool success = false;
    } corked;
    pa_operation* op = pa_stream_cork(
        s.stream, 0,
        [](pa_stream*, int success, void* user) {
            auto* c = static_cast<Corked*>(user);
            c->success = success != 0;
            c->done = true;
        },
        &corked);
    if (!client->finish(op, [&] { return corked.done; }, stepTimeoutMs) || !corked.success) {
        started("cannot start " + name);
        return {};
    }

    qn::logInfo("Local audio playing on '{}'", name);
    started({});

    std::vector<float> left, right;
    std::string failure;
    while (running.load()) {
        if (!writeRequested) {
            if (pa_mainloop_prepare(loop_, idleWaitUs) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                failure = "audio device error";
                break;
            }
            if (!running.load()) break;
        }
        writeRequested = false;
        if (streamState() != PA_STREAM_READY || !client->ready()) {
            // A sink that went away kills a stream that may not move.
            failure = pa_context_errno(context) == PA_ERR_KILLED ? "audio device removed" : "audio device error";
            break;
        }
        const std::size_t writable = pa_stream_writable_size(s.stream);
        if (writable == static_cast<std::size_t>(-1)) {
            failure = "audio device error";
            break;
        }
        std::size_t bytes = writable - writable % frameBytes;
        if (bytes == 0) continue;
        void* data = nullptr;
        if (pa_stream_begin_write(s.stream, &data, &bytes) < 0 || !data) continue;
        const std::size_t frames = bytes / frameBytes;
        if (frames == 0) {
            pa_stream_cancel_write(s.stream);
            continue;
        }
        if (left.size() < frames) {
            left.resize(frames);
            right.resize(frames);
        }
        float* planes[2] = {left.data(), right.data()};
        fifo.read(planes, static_cast<std::int32_t>(frames));
        const float v = volume.load();
        auto* out = static_cast<float*>(data);
        for (std::size_t i = 0; i < frames; ++i) {
            out[2 * i] = left[i] * v;
            out[2 * i + 1] = right[i] * v;
        }
        pa_stream_write(s.stream, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    }
    return failure;
}

void raiseAudioThreadPriority() {
    const pthread_t self = pthread_self();
    sched_param param{};
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
    if (pthread_setschedparam(self, SCHED_FIFO, &param) == 0) return;
    rlimit limit{};
    if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0) {
        param.sched_priority = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, rlim_t(param.sched_priority)));
        if (pthread_setschedparam(self, SCHED_FIFO, &param) == 0) return;
    }
    // No real time: the lowest nice value the limits allow (RLIMIT_NICE gives 20 - nice).
    int nice = 0;
    if (getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        nice = std::clamp(20 - static_cast<int>(limit.rlim_cur), -20, 0);
    else if (limit.rlim_cur == RLIM_INFINITY)
        nice = -20;
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    while (nice < 0 && ::setpriority(PRIO_PROCESS, thread, nice) != 0) ++nice;
    static std::once_flag logged;
    std::call_once(logged, [nice] {
        qn::logInfo("Local audio: real-time priority is not permitted; the render thread runs at nice {}", nice);
    });
}

} // namespace qn::scanout::platform
