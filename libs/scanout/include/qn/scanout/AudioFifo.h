#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include <qn/scanout/FrameRate.h>

namespace qn::scanout {

// 48 kHz stereo float buffer between producers that deliver whenever they can
// and a consumer that reads a fixed block per tick. Waits for a target fill
// before it plays, fades around gaps, grows the target after underruns and
// drops old sound when it runs far ahead.
class AudioFifo {
public:
    static constexpr std::int32_t ringSamples = 48000;
    static constexpr std::int32_t maxFadeSamples = 96;
    static constexpr std::int32_t maxTargetSamples = 6000;

    explicit AudioFifo(std::int32_t target);
    AudioFifo(const AudioFifo&) = delete;
    AudioFifo& operator=(const AudioFifo&) = delete;

    // Channel j takes input channel min(j, channelCount - 1); a null channel writes zeros.
    void write(const float* const* channels, std::int32_t channelCount, std::int32_t samples);
    // Fills out[0] and out[1] with `samples` floats each; returns how many came
    // from the store, the rest is silence.
    std::int32_t read(float* const* out, std::int32_t samples);
    void reset();
    std::int32_t fill() const;
    void setTarget(std::int32_t samples);
    std::int32_t target() const;
    std::uint64_t underruns() const;

private:
    mutable std::mutex lock_;
    std::vector<float> left_;
    std::vector<float> right_;
    std::uint64_t readPos_ = 0;
    std::uint64_t writePos_ = 0;
    std::uint64_t stored_ = 0;
    std::int32_t currentTarget_;
    std::int32_t baseTarget_;
    bool primed_ = false;
    bool fadeIn_ = false;
    std::uint64_t underrunCount_ = 0;
    std::int32_t lastCount_ = 0;
};

// frames x den x 48000 / num, truncated; 0 for a rate that is not positive.
std::int64_t samplesForFrames(std::int64_t frames, FrameRate rate);
// The samples of video frame `frame`; non-integer rates spread exactly, without drift.
std::int32_t samplesOfFrame(std::int64_t frame, FrameRate rate);

} // namespace qn::scanout
