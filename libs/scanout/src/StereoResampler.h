#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

struct SwrContext;

namespace qn::scanout {

// Decoded sound of any layout, format and rate into stereo planar float at
// 48 kHz; the resampler is made again whenever the frames change shape.
class StereoResampler {
public:
    StereoResampler() = default;
    ~StereoResampler();
    StereoResampler(const StereoResampler&) = delete;
    StereoResampler& operator=(const StereoResampler&) = delete;

    // Samples per channel now in left() and right(); 0 when the frame was dropped.
    int convert(const AVFrame& frame);
    const float* left() const { return left_.data(); }
    const float* right() const { return right_.data(); }

private:
    SwrContext* swr_ = nullptr;
    int rate_ = 0;
    int format_ = -1;
    AVChannelLayout layout_{};
    std::vector<float> left_;
    std::vector<float> right_;
};

} // namespace qn::scanout
