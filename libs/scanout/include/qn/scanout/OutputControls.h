#pragma once

#include <string>

namespace qn::scanout {

// The recording output's part that the channel drives on request.
class RecordingControl {
public:
    virtual ~RecordingControl() = default;
    // False with the output's own error text when no recording could begin.
    virtual bool startRecording(std::string* error) = 0;
    virtual void stopRecording() = 0;
};

// The audio device output's live gain, 0..1, stored without a lock.
class VolumeControl {
public:
    virtual ~VolumeControl() = default;
    virtual void setVolume(float volume) = 0;
};

} // namespace qn::scanout
