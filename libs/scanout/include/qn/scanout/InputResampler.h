#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <qn/scanout/VideoInput.h>

namespace qn::scanout {

// Input sound at another rate to 48 kHz by linear interpolation, block by
// block without look-ahead: the gap between two blocks is filled from the
// last sample of the earlier one when the next arrives. Keeps the first two
// channels.
class InputResampler {
public:
    static constexpr std::int32_t kOutputRate = 48000;
    // Rates outside these (a peer's number) are not converted.
    static constexpr std::int32_t kLowestRate = 8000;
    static constexpr std::int32_t kHighestRate = 384000;

    void reset();
    // Converts one block; true when the state was set up anew for its rate
    // or channel count (the caller logs the change). The block must have
    // samples, channels and a rate within the limits.
    bool convert(const InputAudio& block);

    std::int32_t rate() const { return rate_; }
    std::int32_t channels() const { return channels_; }
    std::int32_t samples() const { return static_cast<std::int32_t>(out_[0].size()); }
    const float* const* output() const { return pointers_.data(); }

private:
    std::int32_t rate_ = 0;
    std::int32_t channels_ = 0;
    double position_ = 0.0;
    std::array<float, 2> last_{};
    std::array<std::vector<float>, 2> out_;
    std::array<const float*, 2> pointers_{};
};

} // namespace qn::scanout
