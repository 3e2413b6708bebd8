#pragma once

// A local camera with the sound of a microphone as a channel's input.

#include <qn/capture/MicrophoneCapture.h>
#include <qn/capture/V4l2Io.h>
#include <qn/capture/WebcamModes.h>
#include <qn/scanout/InputOptions.h>
#include <qn/scanout/VideoInput.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace qn::capture {

// Options, callbacks, status and the microphone; the camera itself is the
// platform's (openDevice, closeDevice).
class WebcamInputBase : public scanout::VideoInput {
public:
    using Options = scanout::WebcamInputOptions;

    WebcamInputBase(Options options, WebcamChannelMode mode);
    ~WebcamInputBase() override;

    std::string_view type() const override { return "webcam"; }
    bool start(scanout::InputVideoCallback onVideo, scanout::InputAudioCallback onAudio) override;
    void stop() override;
    scanout::InputStatus status() const override;

protected:
    virtual bool openDevice(std::string& error) = 0;
    virtual void closeDevice() = 0;
    virtual void prepareAudio() {}

    // On the capture thread, for every frame.
    void onFrame(const scanout::InputVideoFrame& frame);
    void setState(std::int32_t state, const std::string& message);
    void setError(const std::string& text) { setState(scanout::InputError, text); }

    const Options options_;
    const WebcamChannelMode mode_;

private:
    void onMicrophoneLost(const std::string& reason);
    void stopMicrophone();
    std::string describe() const; // lock held

    scanout::InputVideoCallback onVideo_;
    scanout::InputAudioCallback onAudio_;
    std::unique_ptr<MicrophoneCapture> microphone_;
    mutable std::mutex lock_;
    std::string audioNote_;   // ", audio: <name>", ", no audio (<reason>)" or empty
    std::string pictureText_; // "1920x1080 30p", set by the first frame of a run
    scanout::InputStatus status_;
    std::atomic<std::int64_t> framesIn_{0};
    std::atomic<std::int64_t> lastFrameNs_{0};
};

// The camera on Video4Linux2, through `io` (the system's when null).
std::unique_ptr<scanout::VideoInput> createWebcamInput(scanout::WebcamInputOptions options, WebcamChannelMode mode,
                                                       std::shared_ptr<V4l2Io> io = nullptr);

} // namespace qn::capture
