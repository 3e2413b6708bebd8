#include "PageAudio.h"

#include <qn/browser/PulseClient.h>

#include <pulse/error.h>
#include <pulse/mainloop.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>
#include <pulse/subscribe.h>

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

    // The engine's playback streams, as the server tells of them.
    static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
        if (eol != 0 || !info) {
            return; // the end of a list, or a stream already gone
        }
        static_cast<PageAudio*>(user)->streamSeen(info->index, info->sink);
    }

    static void onSinkInputEvent(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index,
                                 void* user) {
        if ((event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
            return;
        }
        if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            static_cast<PageAudio*>(user)->streamGone(index);
            return;
        }
        // New, or changed (moved to or from the sink): its info says where it plays.
        if (pa_operation* op = pa_context_get_sink_input_info(context, index, onSinkInputInfo, user)) {
            pa_operation_unref(op);
        }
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

bool PageAudio::watchStreams(std::string* error) {
    pa_context* context = server_->context;
    struct Found {
        bool done = false;
        std::uint32_t index = PA_INVALID_INDEX;
    } found;
    pa_operation* op = pa_context_get_sink_info_by_name(
        context, sinkName_.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* f = static_cast<Found*>(user);
            if (eol == 0 && info) {
                f->index = info->index;
            } else {
                f->done = true;
            }
        },
        &found);
    if (!server_->client->finish(op, [&] { return found.done; }, 3000) || found.index == PA_INVALID_INDEX) {
        *error = "cannot find the page's sink: " + server_->client->lastError();
        return false;
    }
    sinkIndex_ = found.index;
    pa_context_set_subscribe_callback(context, Server::onSinkInputEvent, this);
    bool subscribed = false;
    op = pa_context_subscribe(
        context, PA_SUBSCRIPTION_MASK_SINK_INPUT,
        [](pa_context*, int success, void* user) { *static_cast<bool*>(user) = success != 0; }, &subscribed);
    if (!server_->client->finish(op, [&] { return subscribed; }, 3000)) {
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        *error = "cannot follow the page's streams: " + server_->client->lastError();
        return false;
    }
    // Streams that play already; the answer comes on the reading thread.
    if ((op = pa_context_get_sink_input_info_list(context, Server::onSinkInputInfo, this))) {
        pa_operation_unref(op);
    }
    return true;
}

// Runs what the control connection received, without waiting.
void PageAudio::dispatchEvents() {
    pa_mainloop* loop = server_->client->loop();
    while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
    }
}

void PageAudio::streamSeen(std::uint32_t index, std::uint32_t sink) {
    if (!watching_) {
        return;
    }
    if (sink != sinkIndex_) {
        streamGone(index); // moved away
        return;
    }
    if (streams_.insert(index).second && streams_.size() == 1 && onStream_) {
        onStream_(true);
    }
}

void PageAudio::streamGone(std::uint32_t index) {
    if (watching_ && streams_.erase(index) == 1 && streams_.empty() && onStream_) {
        onStream_(false);
    }
}

void PageAudio::endStreams() {
    const bool playing = !streams_.empty();
    streams_.clear();
    watching_ = false;
    pa_context_set_subscribe_callback(server_->context, nullptr, nullptr);
    if (playing && onStream_) {
        onStream_(false);
    }
}

bool PageAudio::start(PacketFn onPacket, ErrorFn onError, StreamFn onStream, std::string* error) {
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
    onStream_ = std::move(onStream);
    if (!watchStreams(error)) {
        pa_simple_free(stream);
        return false;
    }
    watching_ = true;
    running_ = true;
    reader_ = std::thread([this, stream] { readLoop(stream); });
    return true;
}

void PageAudio::stop() {
    running_ = false;
    if (reader_.joinable()) {
        reader_.join();
        endStreams();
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
        dispatchEvents();
    }
    pa_simple_free(stream);
}

} // namespace qn::browser
