#pragma once

// The output of type "audio": plays the channel's sound on a local sound
// device (a PulseAudio sink). It takes no picture; each tick's block goes into
// a FIFO of its own that a render thread drains into the device whenever the
// server asks for data.

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <qn/scanout/OutputControls.h>
#include <qn/scanout/OutputOptions.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::scanout {

class AudioDeviceOutput final : public VideoOutput, public VolumeControl {
public:
    using Options = AudioDeviceOutputOptions;
    struct RenderState;

    explicit AudioDeviceOutput(Options options);
    ~AudioDeviceOutput() override;
    AudioDeviceOutput(const AudioDeviceOutput&) = delete;
    AudioDeviceOutput& operator=(const AudioDeviceOutput&) = delete;

    std::string_view type() const override { return "audio"; }
    bool start(const VideoMode& mode) override;
    void stop() override;
    bool wantsVideo() const override { return false; }
    bool wantsFrame() const override { return true; }
    bool isIdle() const override { return false; }
    void sendVideo(const FrameView&) override {}
    void sendAudio(const AudioBlock& audio) override;
    bool isClock() const override { return false; }
    bool waitReady(std::int32_t) override { return true; }
    OutputStatus status() const override;

    // Clamped to 0..1; the render thread applies it from its next fill on.
    void setVolume(float volume) override;

private:
    void renderThread(RenderState& state, std::string device, std::promise<std::string> result);
    void setStatus(std::int32_t state, const std::string& message);

    std::string device_;
    std::atomic<float> volume_;
    std::unique_ptr<RenderState> render_;
    mutable std::mutex statusLock_;
    std::int32_t state_ = OutputStopped;
    std::string message_;
    std::atomic<std::int64_t> framesOut_{0};
};

struct AudioDevice {
    std::string id;   // the sink's name
    std::string name; // its description
    bool isDefault = false;
};

// The server's sinks in its order; empty without a server.
std::vector<AudioDevice> listAudioOutputDevices();

} // namespace qn::scanout
