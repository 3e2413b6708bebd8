#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <qn/scanout/FrameView.h>
#include <qn/web/Json.h>

namespace qn::scanout {

struct VideoMode;

enum OutputState : std::int32_t {
    OutputStopped = 0,
    OutputRunning = 1,
    OutputError = 2,
};

// "running", "error", and "stopped" for every other value.
const char* outputStateName(std::int32_t state);

// What every output reports; a fresh record holds the "does not apply" values.
struct OutputStatus {
    std::int32_t state = OutputStopped;
    std::string message;
    std::int64_t framesOut = 0;
    std::int64_t framesDropped = 0;
    std::int64_t framesLate = 0;
    std::int32_t connections = -1;
    std::int32_t buffered = -1;
    bool tallyProgram = false;
    bool tallyPreview = false;
    std::int32_t recording = -1;
    std::string file;
    std::int64_t bytes = 0;
};

// The JSON form shown by the channel status: fields that do not apply are left out.
web::Json outputStatusJson(const OutputStatus& status);

// The audio of one tick, planar float at 48 kHz; valid only during sendAudio.
struct AudioBlock {
    const float* const* channels = nullptr;
    std::int32_t channelCount = 0;
    std::int32_t samplesPerChannel = 0;
    std::int32_t sampleRate = 48000;
    std::uint64_t tickIndex = 0; // frame index (tick / 2) for an interlaced output
};

// One destination the channel's render thread drives. Implementations keep
// state, message and counters under their own lock: status() is called from
// the render thread every tick and from HTTP threads. Destroying an output
// stops it.
class VideoOutput {
public:
    virtual ~VideoOutput() = default;

    virtual std::string_view type() const = 0;
    // Undoes an earlier start first; true when running afterwards.
    virtual bool start(const VideoMode& mode) = 0;
    // A running output becomes stopped; an output in error keeps its error.
    virtual void stop() = 0;
    // Outputs fill the pixel format and the straight-alpha flag only.
    virtual FrameFormat frameFormat() const;
    virtual bool wantsVideo() const = 0;
    virtual bool wantsFrame() const { return true; }
    virtual bool isIdle() const { return false; }
    virtual void sendVideo(const FrameView& /*frame*/) {}
    virtual void sendAudio(const AudioBlock& /*audio*/) {}
    // The output's device paces the channel.
    virtual bool isClock() const { return false; }
    // False when the device was not ready within the time.
    virtual bool waitReady(std::int32_t /*timeoutMs*/) { return true; }
    virtual OutputStatus status() const = 0;
};

} // namespace qn::scanout
