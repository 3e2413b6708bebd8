#include <qn/browser/PulseClient.h>

#include <pulse/error.h>
#include <pulse/introspect.h>

#include <algorithm>

namespace qn::browser {

bool isPageCaptureSink(std::string_view sinkName) { return sinkName.starts_with(pageSinkPrefix); }

std::unique_ptr<PulseClient> PulseClient::connect(const char* clientName, int timeoutMs, std::string* error) {
    std::unique_ptr<PulseClient> client(new PulseClient());
    client->loop_ = pa_mainloop_new();
    client->ownsLoop_ = true;
    if (!client->open(clientName, timeoutMs, error)) return nullptr;
    return client;
}

std::unique_ptr<PulseClient> PulseClient::connect(pa_mainloop* loop, const char* clientName, int timeoutMs,
                                                  std::string* error) {
    std::unique_ptr<PulseClient> client(new PulseClient());
    client->loop_ = loop;
    if (!client->open(clientName, timeoutMs, error)) return nullptr;
    return client;
}

PulseClient::~PulseClient() {
    if (context_) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ && ownsLoop_) pa_mainloop_free(loop_);
}

bool PulseClient::open(const char* clientName, int timeoutMs, std::string* error) {
    if (!loop_) {
        if (error) *error = "no PulseAudio main loop";
        return false;
    }
    context_ = pa_context_new(pa_mainloop_get_api(loop_), clientName);
    if (!context_) {
        if (error) *error = "no PulseAudio context";
        return false;
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        if (error) *error = lastError();
        return false;
    }
    const bool settled = runUntil(
        [this] {
            const auto state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        timeoutMs);
    if (!settled || !ready()) {
        if (error) *error = "no PulseAudio server: " + lastError();
        return false;
    }
    return true;
}

bool PulseClient::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

bool PulseClient::stillReady() {
    // Bounded: a server that keeps sending must not hold the caller.
    for (int i = 0; i < 64 && ready(); ++i) {
        if (pa_mainloop_iterate(loop_, 0, nullptr) <= 0) break;
    }
    return ready();
}

std::string PulseClient::lastError() const {
    return context_ ? pa_strerror(pa_context_errno(context_)) : "no PulseAudio context";
}

bool PulseClient::runUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<std::int64_t>(left.count(), 50'000))) < 0 ||
            pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
            return false;
    }
    return true;
}

bool PulseClient::finish(pa_operation* operation, const std::function<bool()>& done, int timeoutMs) {
    if (!operation) return false;
    const bool ok = runUntil(
        [&] { return done() || pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !ready(); }, timeoutMs);
    // A late answer must not reach callback data that is gone by then.
    if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return ok && done();
}

namespace {

// The server's default sink or source name (empty when it has none).
std::optional<std::string> serverDefault(PulseClient& client, bool source, int timeoutMs) {
    struct Answer {
        bool done = false;
        bool source = false;
        std::string name;
    } answer;
    answer.source = source;
    pa_operation* op = pa_context_get_server_info(
        client.context(),
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* a = static_cast<Answer*>(user);
            const char* name = info ? (a->source ? info->default_source_name : info->default_sink_name) : nullptr;
            if (name) a->name = name;
            a->done = true;
        },
        &answer);
    if (!client.finish(op, [&] { return answer.done; }, timeoutMs)) return std::nullopt;
    return answer.name;
}

struct DeviceAnswer {
    bool done = false;
    std::optional<PulseSink> device;
};

template <typename Info>
void onDeviceInfo(pa_context*, const Info* info, int eol, void* user) {
    auto* a = static_cast<DeviceAnswer*>(user);
    if (eol != 0) {
        a->done = true; // also the answer for an unknown name
        return;
    }
    if (info) a->device = PulseSink{info->name ? info->name : "", info->description ? info->description : ""};
}

template <typename Info, typename Lookup>
std::optional<PulseSink> findDevice(PulseClient& client, Lookup lookup, const std::string& name, int timeoutMs,
                                    bool* answered) {
    DeviceAnswer answer;
    pa_operation* op = lookup(client.context(), name.c_str(), &onDeviceInfo<Info>, &answer);
    const bool ok = client.finish(op, [&] { return answer.done; }, timeoutMs);
    if (answered) *answered = ok;
    return ok ? answer.device : std::nullopt;
}

} // namespace

std::optional<std::string> PulseClient::defaultSinkName(int timeoutMs) { return serverDefault(*this, false, timeoutMs); }

std::optional<PulseSink> PulseClient::findSink(const std::string& name, int timeoutMs, bool* answered) {
    return findDevice<pa_sink_info>(*this, &pa_context_get_sink_info_by_name, name, timeoutMs, answered);
}

std::optional<std::vector<PulseSink>> PulseClient::listSinks(int timeoutMs) {
    struct Answer {
        bool done = false;
        std::vector<PulseSink> sinks;
    } answer;
    pa_operation* op = pa_context_get_sink_info_list(
        context_,
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* a = static_cast<Answer*>(user);
            if (eol != 0) {
                a->done = true;
                return;
            }
            if (info && info->name && !isPageCaptureSink(info->name))
                a->sinks.push_back(PulseSink{info->name, info->description ? info->description : ""});
        },
        &answer);
    if (!finish(op, [&] { return answer.done; }, timeoutMs)) return std::nullopt;
    return std::move(answer.sinks);
}

std::optional<std::string> PulseClient::defaultSourceName(int timeoutMs) {
    return serverDefault(*this, true, timeoutMs);
}

std::optional<PulseSink> PulseClient::findSource(const std::string& name, int timeoutMs, bool* answered) {
    return findDevice<pa_source_info>(*this, &pa_context_get_source_info_by_name, name, timeoutMs, answered);
}

} // namespace qn::browser
