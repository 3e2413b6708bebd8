#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <qn/scanout/FrameRate.h>
#include <qn/scanout/FrameView.h>
#include <qn/scanout/VideoFrames.h>

namespace qn::scanout {

enum InputState : std::int32_t {
    InputStopped = 0,
    InputWaiting = 1,
    InputReceiving = 2,
    InputError = 3,
};

// "waiting", "receiving", "error", and "stopped" for every other value.
const char* inputStateName(std::int32_t state);

struct InputStatus {
    std::int32_t state = InputStopped;
    std::string message;     // why it waits or failed; empty while receiving
    std::string description; // what is received; kept after stop
    std::int64_t framesIn = 0;
};

// The bytes a picture of this layout occupies.
std::int64_t inputFrameSize(PixelFormat format, std::int32_t width, std::int32_t height, std::int64_t stride);

// One block of sound, planar float; valid only during the callback.
struct InputAudio {
    const float* const* channels = nullptr;
    std::int32_t channelCount = 0;
    std::int32_t samplesPerChannel = 0;
    std::int32_t sampleRate = 48000;
};

using InputVideoCallback = std::function<void(const InputVideoFrame&)>;
using InputAudioCallback = std::function<void(const InputAudio&)>;

// A live source of pictures and sound running its own thread (or the
// driver's). Callbacks run on that thread, one at a time, never after stop()
// returned. Destroying an input stops it.
class VideoInput {
public:
    virtual ~VideoInput() = default;

    virtual std::string_view type() const = 0;
    // Stops an earlier run first; true when the thread (or device) has started.
    virtual bool start(InputVideoCallback onVideo, InputAudioCallback onAudio) = 0;
    // Joins the thread; must not be called from it or from a callback.
    virtual void stop() = 0;
    virtual InputStatus status() const = 0;
    // Processor seconds of the input's own threads, or -1 when not measured.
    virtual double cpuSeconds() const { return -1.0; }
};

// Marks the calling thread as doing `input`'s own work (its thread's body, or
// a driver's call into it) for the scope's life; scopes nest.
class InputThreadScope {
public:
    explicit InputThreadScope(const VideoInput& input);
    ~InputThreadScope();
    InputThreadScope(const InputThreadScope&) = delete;
    InputThreadScope& operator=(const InputThreadScope&) = delete;

private:
    friend bool refuseStopOnOwnThread(const VideoInput& input, std::string_view who);
    const VideoInput* input_;
    const InputThreadScope* outer_;
};

// A stop() on the input's own thread or inside its callback would wait for
// itself. True when the calling thread is one of `input`'s own; the refusal is
// then logged as "<who>: stop called from its own thread; ignored".
bool refuseStopOnOwnThread(const VideoInput& input, std::string_view who);

} // namespace qn::scanout
