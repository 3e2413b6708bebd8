#include "PageAudio.h"

#include <qn/browser/PulseClient.h>

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>

#include <chrono>
#include <vector>

namespace qn::browser {

// One control connection, used synchronously to load and unload the sink.
struct PageAudio::Server {
    std::unique_ptr<PulseClient> client;
    pa_context* context = nullptr;
    std::uint32_t module = PA_INVALID_INDEX;

    bool runUntil(const std::function<bool()>& done, int timeoutMs) { return client->runUntil(done, timeoutMs); }

    bool connect(std::string* error) {
        client = PulseClient::connect("LumoraNative", 3000, error);
        if (!client) return false;
        context = client->context();
        return true;
    }

    bool loadSink(const std::string& name, std::string* error) {
        std::string args = "sink_name=" + name + " rate=48000 channels=2 format=float32le sink_properties=device.description=" + name;
        struct Result {
            bool done = false;
            std::uint32_t index = PA_INVALID_INDEX;
        } result;
        pa_operation* op = pa_context_load_module(
            context, "module-null-sink", args.c_str(),
            [](pa_context*, std::uint32_t index, void* user) {
                auto* r = static_cast<Result*>(user);
                r->index = index;
                r->done = true;
            },
            &result);
        if (!op) {
            *error = pa_strerror(pa_context_errno(context));
            return false;
        }
        bool ok = runUntil([&] { return result.done; }, 3000);
        pa_operation_unref(op);
        if (!ok || result.index == PA_INVALID_INDEX) {
            *error = std::string("cannot make a null sink: ") + pa_strerror(pa_context_errno(context));
            return false;
        }
        module = result.index;
        return true;
    }

    void unloadSink() {
        if (module == PA_INVALID_INDEX) {
            return;
        }
        bool done = false;
        pa_operation* op = pa_context_unload_module(
            context, module, [](pa_context*, int, void* user) { *static_cast<bool*>(user) = true; }, &done);
        if (op) {
            runUntil([&] { return done; }, 2000);
            pa_operation_unref(op);
        }
        module = PA_INVALID_INDEX;
    }
};

std::unique_ptr<PageAudio> PageAudio::create(const std::string& sinkName, std::string* error) {
    std::unique_ptr<PageAudio> audio(new PageAudio());
    audio->sinkName_ = sinkName;
    audio->server_ = std::make_unique<Server>();
    if (!audio->server_->connect(error) || !audio->server_->loadSink(sinkName, error)) {
        return nullptr;
    }
    return audio;
}

PageAudio::~PageAudio() {
    stop();
    if (server_) {
        server_->unloadSink();
    }
}

bool PageAudio::start(PacketFn onPacket, ErrorFn onError, std::string* error) {
    if (running_) {
        return true;
    }
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, sampleRate, channels};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = framesPerPacket * channels * sizeof(float);
    int err = 0;
    std::string monitor = sinkName_ + ".monitor";
    pa_simple* stream =
        pa_simple_new(nullptr, "LumoraNative", PA_STREAM_RECORD, monitor.c_str(), "page audio", &format, nullptr, &attr, &err);
    if (!stream) {
        *error = pa_strerror(err);
        return false;
    }
    onPacket_ = std::move(onPacket);
    onError_ = std::move(onError);
    running_ = true;
    reader_ = std::thread([this, stream] { readLoop(stream); });
    return true;
}

void PageAudio::stop() {
    running_ = false;
    if (reader_.joinable()) {
        reader_.join();
    }
}

void PageAudio::readLoop(void* handle) {
    auto* stream = static_cast<pa_simple*>(handle);
    std::vector<float> interleaved(framesPerPacket * channels);
    std::vector<float> left(framesPerPacket), right(framesPerPacket);
    const float* planes[2] = {left.data(), right.data()};
    // The null sink's monitor runs on the server's clock, so a read returns
    // every 10 ms even in silence and stop is seen promptly.
    while (running_) {
        int err = 0;
        if (pa_simple_read(stream, interleaved.data(), interleaved.size() * sizeof(float), &err) < 0) {
            if (running_ && onError_) {
                onError_(pa_strerror(err));
            }
            break;
        }
        for (int i = 0; i < framesPerPacket; ++i) {
            left[i] = interleaved[2 * i];
            right[i] = interleaved[2 * i + 1];
        }
        if (onPacket_) {
            onPacket_(planes, channels, framesPerPacket);
        }
    }
    pa_simple_free(stream);
}

} // namespace qn::browser
