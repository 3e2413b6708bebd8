#pragma once

// Sound from a PulseAudio source (a microphone, a line input, a sink's
// monitor) as 48 kHz stereo float blocks of about 20 ms.

#include <qn/scanout/VideoInput.h>

#include <functional>
#include <memory>
#include <string>

namespace qn::capture {

class MicrophoneCapture {
public:
    // deviceId: a source name; empty: the server's default source.
    explicit MicrophoneCapture(std::string deviceId);
    ~MicrophoneCapture();
    MicrophoneCapture(const MicrophoneCapture&) = delete;
    MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;

    // Blocks until the source records or failed (`error` says why).
    // `onLost` runs once on the capture thread when the source goes away
    // ("device removed") or the server fails ("device error").
    bool start(scanout::InputAudioCallback onAudio, std::string& error,
               std::function<void(const std::string& reason)> onLost = {});
    void stop();
    // The source's description after a successful start.
    const std::string& name() const { return name_; }

    struct State;

private:
    std::string deviceId_;
    std::string name_;
    std::unique_ptr<State> state_;
};

} // namespace qn::capture
