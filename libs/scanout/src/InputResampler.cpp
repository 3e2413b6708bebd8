#include <qn/scanout/InputResampler.h>

#include <algorithm>
#include <cmath>

namespace qn::scanout {

void InputResampler::reset() {
    rate_ = 0;
    channels_ = 0;
    position_ = 0.0;
    last_ = {};
    out_[0].clear();
    out_[1].clear();
}

bool InputResampler::convert(const InputAudio& block) {
    const std::int32_t n = std::min(block.channelCount, 2);
    bool fresh = false;
    if (block.sampleRate != rate_ || n != channels_) {
        reset();
        rate_ = block.sampleRate;
        channels_ = n;
        fresh = true;
    }
    out_[0].clear();
    out_[1].clear();
    const double step = static_cast<double>(rate_) / kOutputRate;
    const std::int32_t count = block.samplesPerChannel;
    auto i = static_cast<std::int64_t>(std::floor(position_));
    while (i + 1 < count) {
        const float t = static_cast<float>(position_ - static_cast<double>(i));
        for (std::int32_t c = 0; c < n; ++c) {
            const float* in = block.channels[c];
            const float x0 = i < 0 ? last_[c] : in[i];
            const float x1 = in[i + 1];
            out_[c].push_back(x0 + (x1 - x0) * t);
        }
        position_ += step;
        i = static_cast<std::int64_t>(std::floor(position_));
    }
    position_ -= count;
    for (std::int32_t c = 0; c < n; ++c) last_[c] = block.channels[c][count - 1];
    pointers_ = {out_[0].data(), n > 1 ? out_[1].data() : out_[0].data()};
    return fresh;
}

} // namespace qn::scanout
