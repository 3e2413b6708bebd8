#pragma once

// One control connection to the PulseAudio server, with a main loop of its
// own, for the parts that play into or record from its sinks (page audio, the
// audio device output, the microphone). Every wait on the server is bounded:
// a hung server must not hold the caller's thread.

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::browser {

// The pages' capture sinks are the program's own plumbing, never a device.
inline constexpr std::string_view pageSinkPrefix = "qn_page_";
bool isPageCaptureSink(std::string_view sinkName);

struct PulseSink {
    std::string name;        // the sink's name, the id used to choose it
    std::string description; // its human-readable name
};

class PulseClient {
public:
    // Null with the reason when no server answers within the time.
    static std::unique_ptr<PulseClient> connect(const char* clientName, int timeoutMs, std::string* error);
    // Uses `loop` (owned by the caller, outliving this client) instead of a new one.
    static std::unique_ptr<PulseClient> connect(pa_mainloop* loop, const char* clientName, int timeoutMs,
                                                std::string* error);
    ~PulseClient();
    PulseClient(const PulseClient&) = delete;
    PulseClient& operator=(const PulseClient&) = delete;

    pa_mainloop* loop() const { return loop_; }
    pa_context* context() const { return context_; }
    bool ready() const;
    // Handles what the server sent meanwhile without waiting, so that a
    // server gone since the last call reads as not ready.
    bool stillReady();
    // The text of the context's last error.
    std::string lastError() const;

    // Runs the loop until done() or the time is up; false on time-out or a loop failure.
    bool runUntil(const std::function<bool()>& done, int timeoutMs);
    // Waits for an operation started on this client; false on time-out. Unrefs it.
    bool finish(pa_operation* operation, const std::function<bool()>& done, int timeoutMs);

    // The server's default sink name; empty when it has none. Nullopt on time-out or failure.
    std::optional<std::string> defaultSinkName(int timeoutMs);
    // The sink of that name; nullopt when there is none or no answer in time (`answered` tells which).
    std::optional<PulseSink> findSink(const std::string& name, int timeoutMs, bool* answered = nullptr);
    // Every sink in the server's order, the page capture sinks left out; nullopt without an answer.
    std::optional<std::vector<PulseSink>> listSinks(int timeoutMs);
    // The same for sources (what can be recorded from).
    std::optional<std::string> defaultSourceName(int timeoutMs);
    std::optional<PulseSink> findSource(const std::string& name, int timeoutMs, bool* answered = nullptr);

private:
    PulseClient() = default;
    bool open(const char* clientName, int timeoutMs, std::string* error);

    pa_mainloop* loop_ = nullptr;
    bool ownsLoop_ = false;
    pa_context* context_ = nullptr;
};

} // namespace qn::browser
