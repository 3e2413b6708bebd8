#include <qn/scanout/AudioFifo.h>

#include <algorithm>

namespace qn::scanout {
namespace {

constexpr std::uint64_t ring = AudioFifo::ringSamples;

} // namespace

AudioFifo::AudioFifo(std::int32_t target)
    : left_(ring, 0.0f), right_(ring, 0.0f), currentTarget_(target), baseTarget_(target) {}

void AudioFifo::write(const float* const* channels, std::int32_t channelCount, std::int32_t samples) {
    if (channels == nullptr || channelCount < 1 || samples < 1) return;
    const float* inLeft = channels[0];
    const float* inRight = channels[std::min(1, channelCount - 1)];
    std::lock_guard guard(lock_);
    for (std::int32_t i = 0; i < samples; ++i) {
        if (stored_ == ring) {
            // Full: the oldest sample makes room.
            stored_ = ring - 1;
            readPos_ = (readPos_ + 1) % ring;
        }
        left_[writePos_] = inLeft ? inLeft[i] : 0.0f;
        right_[writePos_] = inRight ? inRight[i] : 0.0f;
        ++stored_;
        writePos_ = (writePos_ + 1) % ring;
    }
}

std::int32_t AudioFifo::read(float* const* out, std::int32_t samples) {
    if (out == nullptr || out[0] == nullptr || out[1] == nullptr || samples < 1) return 0;
    const std::uint64_t n = static_cast<std::uint64_t>(samples);
    float* outLeft = out[0];
    float* outRight = out[1];
    std::lock_guard guard(lock_);
    const std::uint64_t target = static_cast<std::uint64_t>(std::max(currentTarget_, 0));

    if (primed_ && stored_ > target + 4 * n) {
        // Far ahead of the consumer: jump to the target at once.
        const std::uint64_t drop = stored_ - target;
        readPos_ = (readPos_ + drop) % ring;
        stored_ = target;
    }
    if (!primed_) {
        if (stored_ < target + n) {
            lastCount_ = 0;
            std::fill(outLeft, outLeft + samples, 0.0f);
            std::fill(outRight, outRight + samples, 0.0f);
            return 0;
        }
        primed_ = true;
        fadeIn_ = true;
    }

    const std::int32_t count = static_cast<std::int32_t>(std::min(stored_, n));
    for (std::int32_t i = 0; i < count; ++i) {
        outLeft[i] = left_[readPos_];
        outRight[i] = right_[readPos_];
        readPos_ = (readPos_ + 1) % ring;
    }
    stored_ -= static_cast<std::uint64_t>(count);

    const std::int32_t ramp = std::min(count, maxFadeSamples);
    if (fadeIn_) {
        for (std::int32_t k = 0; k < ramp; ++k) {
            const float gain = static_cast<float>(k) / static_cast<float>(ramp);
            outLeft[k] *= gain;
            outRight[k] *= gain;
        }
        fadeIn_ = false;
    }
    if (count < samples) {
        for (std::int32_t j = 0; j < ramp; ++j) {
            const float gain = static_cast<float>(ramp - 1 - j) / static_cast<float>(ramp);
            outLeft[count - ramp + j] *= gain;
            outRight[count - ramp + j] *= gain;
        }
        // A read that finds nothing right after another that found nothing is the same gap.
        if (count > 0 || lastCount_ > 0) {
            ++underrunCount_;
            const std::int64_t grown = static_cast<std::int64_t>(currentTarget_) + baseTarget_;
            currentTarget_ = static_cast<std::int32_t>(std::min<std::int64_t>(grown, 4LL * baseTarget_));
        }
        primed_ = false;
    }
    lastCount_ = count;
    std::fill(outLeft + count, outLeft + samples, 0.0f);
    std::fill(outRight + count, outRight + samples, 0.0f);
    return count;
}

void AudioFifo::reset() {
    std::lock_guard guard(lock_);
    currentTarget_ = baseTarget_;
    readPos_ = 0;
    writePos_ = 0;
    stored_ = 0;
    underrunCount_ = 0;
    lastCount_ = 0;
    primed_ = false;
    fadeIn_ = false;
}

std::int32_t AudioFifo::fill() const {
    std::lock_guard guard(lock_);
    return static_cast<std::int32_t>(stored_);
}

void AudioFifo::setTarget(std::int32_t samples) {
    std::lock_guard guard(lock_);
    const std::int32_t v = std::clamp(samples, 0, maxTargetSamples);
    baseTarget_ = v;
    currentTarget_ = v;
}

std::int32_t AudioFifo::target() const {
    std::lock_guard guard(lock_);
    return currentTarget_;
}

std::uint64_t AudioFifo::underruns() const {
    std::lock_guard guard(lock_);
    return underrunCount_;
}

std::int64_t samplesForFrames(std::int64_t frames, FrameRate rate) {
    // A rate of 0 would divide by zero; such a rate has no samples per frame.
    if (rate.num <= 0 || rate.den <= 0) return 0;
    return frames * rate.den * 48000 / rate.num;
}

std::int32_t samplesOfFrame(std::int64_t frame, FrameRate rate) {
    return static_cast<std::int32_t>(samplesForFrames(frame + 1, rate) - samplesForFrames(frame, rate));
}

} // namespace qn::scanout
