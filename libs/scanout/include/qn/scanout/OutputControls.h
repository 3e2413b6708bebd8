#pragma once

namespace qn::scanout {

// The audio device output's live gain, 0..1, stored without a lock.
class VolumeControl {
public:
    virtual ~VolumeControl() = default;
    virtual void setVolume(float volume) = 0;
};

} // namespace qn::scanout
