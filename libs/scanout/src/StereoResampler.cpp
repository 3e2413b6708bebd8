#include "StereoResampler.h"

extern "C" {
#include <libswresample/swresample.h>
}

namespace qn::scanout {

StereoResampler::~StereoResampler() {
    swr_free(&swr_);
    av_channel_layout_uninit(&layout_);
}

int StereoResampler::convert(const AVFrame& frame) {
    if (frame.nb_samples <= 0 || frame.sample_rate <= 0) return 0;
    AVChannelLayout in{};
    if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame.ch_layout.nb_channels <= 0)
        av_channel_layout_default(&in, frame.ch_layout.nb_channels > 0 ? frame.ch_layout.nb_channels : 2);
    else if (av_channel_layout_copy(&in, &frame.ch_layout) < 0)
        return 0;

    if (!swr_ || frame.sample_rate != rate_ || frame.format != format_ || av_channel_layout_compare(&in, &layout_) != 0) {
        swr_free(&swr_);
        av_channel_layout_uninit(&layout_);
        AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
        if (swr_alloc_set_opts2(&swr_, &stereo, AV_SAMPLE_FMT_FLTP, 48000, &in,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0 ||
            swr_init(swr_) < 0) {
            swr_free(&swr_);
            av_channel_layout_uninit(&in);
            return 0;
        }
        rate_ = frame.sample_rate;
        format_ = frame.format;
        av_channel_layout_copy(&layout_, &in);
    }
    av_channel_layout_uninit(&in);

    const int room = swr_get_out_samples(swr_, frame.nb_samples);
    if (room <= 0) return 0;
    left_.resize(static_cast<std::size_t>(room));
    right_.resize(static_cast<std::size_t>(room));
    std::uint8_t* out[2] = {reinterpret_cast<std::uint8_t*>(left_.data()), reinterpret_cast<std::uint8_t*>(right_.data())};
    const int got = swr_convert(swr_, out, room, const_cast<const std::uint8_t**>(frame.extended_data), frame.nb_samples);
    return got > 0 ? got : 0;
}

} // namespace qn::scanout
