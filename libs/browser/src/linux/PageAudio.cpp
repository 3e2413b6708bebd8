#include "PageAudio.h"

#include <qn/browser/PulseClient.h>

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/simple.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace qn::browser {
namespace {

constexpr int serverTimeoutMs = 3000;

} // namespace

// One control connection, used synchronously to load and unload the sink.
struct PageAudio::Server {
    std::unique_ptr<PulseClient> client;
    std::uint32_t module = PA_INVALID_INDEX;

    bool connect(std::string* error) {
        client = PulseClient::connect("LumoraNative", serverTimeoutMs, error);
        return client != nullptr;
    }

    bool loadSink(const std::string& name, std::string* error) {
        std::string args = "sink_name=" + name + " rate=48000 channels=2 format=float32le sink_properties=device.description=" + name;
        struct Result {
            bool done = false;
            std::uint32_t index = PA_INVALID_INDEX;
        } result;
        pa_operation* op = pa_context_load_module(
            client->context(), "module-null-sink", args.c_str(),
            [](pa_context*, std::uint32_t index, void* user) {
                auto* r = static_cast<Result*>(user);
                r->index = index;
                r->done = true;
            },
            &result);
        if (!op) {
            *error = client->lastError();
            return false;
        }
        if (!client->finish(op, [&] { return result.done; }, serverTimeoutMs) || result.index == PA_INVALID_INDEX) {
            *error = "cannot make a null sink: " + client->lastError();
            return false;
        }
        module = result.index;
        return true;
    }

    void unloadSink() {
        // A module number of a server that went away means nothing to the next one.
        if (module == PA_INVALID_INDEX || !client || !client->stillReady()) {
            return;
        }
        bool done = false;
        pa_operation* op = pa_context_unload_module(
            client->context(), module, [](pa_context*, int, void* user) { *static_cast<bool*>(user) = true; }, &done);
        client->finish(op, [&] { return done; }, 2000);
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

void* PageAudio::openMonitor(std::string* error) {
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
    }
    return stream;
}

bool PageAudio::watchStreams(std::string* error) {
    pa_context* context = server_->client->context();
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
    if (server_ && server_->client) pa_context_set_subscribe_callback(server_->client->context(), nullptr, nullptr);
    if (playing && onStream_) {
        onStream_(false);
    }
}

bool PageAudio::start(PacketFn onPacket, LostFn onLost, BackFn onBack, StreamFn onStream, std::string* error) {
    if (running_) {
        return true;
    }
    void* stream = openMonitor(error);
    if (!stream) {
        return false;
    }
    onPacket_ = std::move(onPacket);
    onLost_ = std::move(onLost);
    onBack_ = std::move(onBack);
    onStream_ = std::move(onStream);
    if (!watchStreams(error)) {
        pa_simple_free(static_cast<pa_simple*>(stream));
        return false;
    }
    watching_ = true;
    running_ = true;
    reader_ = std::thread([this, stream] { readLoop(stream); });
    return true;
}

void PageAudio::stop() {
    {
        std::lock_guard lock(wakeMutex_);
        running_ = false;
    }
    wake_.notify_all();
    if (reader_.joinable()) {
        reader_.join();
        endStreams();
    }
}

bool PageAudio::pause(int ms) {
    std::unique_lock lock(wakeMutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
    return running_;
}

void* PageAudio::reconnect() {
    std::string why;
    if (server_ && server_->client && server_->client->stillReady()) {
        // The same server: make the sink again only where it went away.
        bool answered = false;
        if (!server_->client->findSink(sinkName_, serverTimeoutMs, &answered) && answered) {
            server_->module = PA_INVALID_INDEX;
            if (!server_->loadSink(sinkName_, &why)) {
                return nullptr;
            }
        }
    } else {
        auto server = std::make_unique<Server>();
        if (!server->connect(&why) || !server->loadSink(sinkName_, &why)) {
            return nullptr;
        }
        server_ = std::move(server);
    }
    return openMonitor(&why);
}

void PageAudio::readLoop(void* handle) {
    auto* stream = static_cast<pa_simple*>(handle);
    std::vector<float> interleaved(framesPerPacket * channels);
    std::vector<float> left(framesPerPacket), right(framesPerPacket);
    const float* planes[2] = {left.data(), right.data()};
    int retryMs = firstRetryMs;
    // The null sink's monitor runs on the server's clock, so a read returns
    // every 10 ms even in silence and stop is seen promptly.
    while (running_) {
        if (!stream) {
            if (!pause(retryMs)) {
                break;
            }
            stream = static_cast<pa_simple*>(reconnect());
            if (!stream) {
                retryMs = std::min(retryMs * 2, longestRetryMs);
                continue;
            }
            retryMs = firstRetryMs;
            // The sink is a new one: its streams are followed anew.
            std::string why;
            watching_ = watchStreams(&why);
            if (onBack_) {
                onBack_();
            }
            continue;
        }
        int err = 0;
        if (pa_simple_read(stream, interleaved.data(), interleaved.size() * sizeof(float), &err) < 0) {
            pa_simple_free(stream);
            stream = nullptr;
            endStreams(); // the engine's streams went with the server
            if (running_ && onLost_) {
                onLost_(pa_strerror(err));
            }
            continue;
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
    if (stream) {
        pa_simple_free(stream);
    }
}

} // namespace qn::browser
