// Input sound at other rates to 48 kHz.

#include <qn/scanout/InputResampler.h>

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace qn::scanout {
namespace {

// Blocks of a sine (440 Hz) at a rate, one array per channel.
struct Tone {
    Tone(int r, int c) : rate(r), channels(c) {}
    int rate;
    int channels;
    std::int64_t next = 0;
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;

    InputAudio block(int samples) {
        data.assign(channels, std::vector<float>(samples));
        for (int i = 0; i < samples; ++i, ++next)
            for (int c = 0; c < channels; ++c)
                data[c][i] = static_cast<float>(std::sin(2 * M_PI * 440.0 * next / rate)) * (c + 1) / channels;
        pointers.clear();
        for (auto& d : data) pointers.push_back(d.data());
        return {pointers.data(), channels, samples, rate};
    }
};

TEST(InputResampler, A44kToneBecomes48kWithoutGaps) {
    InputResampler resampler;
    Tone tone{44100, 2};
    std::int64_t total = 0;
    std::vector<float> left;
    for (int b = 0; b < 100; ++b) {
        const bool fresh = resampler.convert(tone.block(441));
        EXPECT_EQ(fresh, b == 0);
        EXPECT_TRUE(resampler.samples() == 479 || resampler.samples() == 480) << resampler.samples();
        total += resampler.samples();
        left.insert(left.end(), resampler.output()[0], resampler.output()[0] + resampler.samples());
    }
    EXPECT_NEAR(static_cast<double>(total), 48000.0, 1.0);
    // The 48 kHz sine itself, block boundaries included: no gap, no repeat.
    double worst = 0;
    for (std::size_t k = 0; k < left.size(); ++k)
        worst = std::max(worst, std::abs(left[k] - 0.5 * std::sin(2 * M_PI * 440.0 * k / 48000.0)));
    EXPECT_LT(worst, 0.01);
}

TEST(InputResampler, SixChannels96kKeepTheFirstTwo) {
    InputResampler resampler;
    Tone tone{96000, 6};
    ASSERT_TRUE(resampler.convert(tone.block(960)));
    EXPECT_EQ(resampler.channels(), 2);
    EXPECT_NEAR(resampler.samples(), 480, 1);
    // Channel 2 carries twice channel 1's level.
    const float* const* out = resampler.output();
    for (int k = 10; k < resampler.samples(); k += 37) EXPECT_NEAR(out[1][k], 2 * out[0][k], 1e-5) << k;
}

TEST(InputResampler, RateOrChannelChangesStartAgain) {
    InputResampler resampler;
    Tone a{44100, 2}, b{32000, 2}, mono{44100, 1};
    EXPECT_TRUE(resampler.convert(a.block(441)));
    EXPECT_FALSE(resampler.convert(a.block(441)));
    EXPECT_TRUE(resampler.convert(b.block(320)));
    EXPECT_TRUE(resampler.convert(a.block(441)));
    EXPECT_TRUE(resampler.convert(mono.block(441)));
    EXPECT_EQ(resampler.channels(), 1);
    EXPECT_EQ(resampler.output()[0], resampler.output()[1]); // mono: both sides read the one channel
    resampler.reset();
    EXPECT_EQ(resampler.rate(), 0);
    EXPECT_TRUE(resampler.convert(mono.block(441)));
}

} // namespace
} // namespace qn::scanout
