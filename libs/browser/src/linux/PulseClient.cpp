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

std::optional<std::string> PulseClient::defaultSinkName(int timeoutMs) {
    struct Answer {
        bool done = false;
        std::string name;
    } answer;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* a = static_cast<Answer*>(user);
            if (info && info->default_sink_name) a->name = info->default_sink_name;
            a->done = true;
        },
        &answer);
    if (!finish(op, [&] { return answer.done; }, timeoutMs)) return std::nullopt;
    return answer.name;
}

std::optional<PulseSink> PulseClient::findSink(const std::string& name, int timeoutMs, bool* answered) {
    struct Answer {
        bool done = false;
        std::optional<PulseSink> sink;
    } answer;
    pa_operation* op = pa_context_get_sink_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
            auto* a = static_cast<Answer*>(user);
            if (eol != 0) {
                a->done = true; // also the answer for an unknown name
                return;
            }
            if (info) a->sink = PulseSink{info->name ? info->name : "", info->description ? info->description : ""};
        },
        &answer);
    const bool ok = finish(op, [&] { return answer.done; }, timeoutMs);
    if (answered) *answered = ok;
    return ok ? answer.sink : std::nullopt;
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
    struct Answer {
        bool done = false;
        std::string name;
    } answer;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
            auto* a = static_cast<Answer*>(user);
            if (info && info->default_source_name) a->name = info->default_source_name;
            a->done = true;
        },
        &answer);
    if (!finish(op, [&] { return answer.done; }, timeoutMs)) return std::nullopt;
    return answer.name;
}

std::optional<PulseSink> PulseClient::findSource(const std::string& name, int timeoutMs, bool* answered) {
    struct Answer {
        bool done = false;
        std::optional<PulseSink> source;
    } answer;
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
            auto* a = static_cast<Answer*>(user);
            if (eol != 0) {
                a->done = true;
                return;
            }
            if (info)
                a->source = PulseSink{info->name ? info->name : "", info->description ? info->description : ""};
        },
        &answer);
    const bool ok = finish(op, [&] { return answer.done; }, timeoutMs);
    if (answered) *answered = ok;
    return ok ? answer.source : std::nullopt;
}

} // namespace qn::browser
