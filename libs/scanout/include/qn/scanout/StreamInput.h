#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <qn/scanout/FrameClock.h>
#include <qn/scanout/InputOptions.h>
#include <qn/scanout/InputStatusBoard.h>
#include <qn/scanout/VideoInput.h>

namespace qn::scanout {

// A live network stream decoded as it comes and handed on at once, in UYVY;
// reconnects by itself 2 s after every end or break.
class StreamInput : public VideoInput {
public:
    using Options = StreamInputOptions;

    explicit StreamInput(Options options);
    ~StreamInput() override;
    StreamInput(const StreamInput&) = delete;
    StreamInput& operator=(const StreamInput&) = delete;

    std::string_view type() const override { return "stream"; }
    bool start(InputVideoCallback onVideo, InputAudioCallback onAudio) override;
    void stop() override;
    InputStatus status() const override;
    double cpuSeconds() const override { return cpu_.seconds(); }

    // The URL's protocol (before "://", lower case; "file" for a plain path)
    // and whether a stream may use it: local files and wrappers around them
    // must not go on air.
    static std::string protocolOf(std::string_view url);
    static bool protocolAllowed(std::string_view protocol);

    struct Connection;

private:
    void run();
    void connectOnce();
    void setStatus(std::int32_t state, const std::string& message);

    const Options options_;
    const std::string shownUrl_; // secrets masked
    InputVideoCallback onVideo_;
    InputAudioCallback onAudio_;
    ThreadCpuTime cpu_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> deadlineNs_{0};
    std::atomic<std::int64_t> framesIn_{0};

    InputStatusBoard status_;

    friend struct Connection;
};

} // namespace qn::scanout
