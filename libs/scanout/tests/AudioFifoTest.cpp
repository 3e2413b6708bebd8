#include <qn/scanout/AudioFifo.h>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qn::scanout {
namespace {

// Writes `count` stereo samples of constant value (left = value, right = -value).
void writeConstant(AudioFifo& fifo, std::int32_t count, float value = 1.0f) {
    std::vector<float> l(static_cast<std::size_t>(count), value), r(static_cast<std::size_t>(count), -value);
    const float* channels[] = {l.data(), r.data()};
    fifo.write(channels, 2, count);
}

struct Block {
    std::vector<float> left, right;
    std::int32_t count = 0;
};

Block readBlock(AudioFifo& fifo, std::int32_t n) {
    Block b;
    b.left.assign(static_cast<std::size_t>(n), 7.0f);
    b.right.assign(static_cast<std::size_t>(n), 7.0f);
    float* out[] = {b.left.data(), b.right.data()};
    b.count = fifo.read(out, n);
    return b;
}

bool silentFrom(const Block& b, std::size_t from) {
    for (std::size_t i = from; i < b.left.size(); ++i)
        if (b.left[i] != 0.0f || b.right[i] != 0.0f) return false;
    return true;
}

TEST(AudioFifo, WaitsForTargetPlusBlockThenFadesIn) {
    AudioFifo fifo(1920);
    for (int written = 0; written < 2880; written += 960) {
        const auto b = readBlock(fifo, 960);
        EXPECT_EQ(b.count, 0) << written;
        EXPECT_TRUE(silentFrom(b, 0));
        writeConstant(fifo, 960);
    }
    EXPECT_EQ(fifo.fill(), 2880);
    const auto b = readBlock(fifo, 960);
    ASSERT_EQ(b.count, 960);
    for (int k = 0; k < 96; ++k) {
        EXPECT_FLOAT_EQ(b.left[k], static_cast<float>(k) / 96.0f) << k;
        EXPECT_FLOAT_EQ(b.right[k], -static_cast<float>(k) / 96.0f) << k;
    }
    for (int k = 96; k < 960; ++k) ASSERT_EQ(b.left[k], 1.0f) << k;
    EXPECT_EQ(fifo.fill(), 1920);
    EXPECT_EQ(fifo.underruns(), 0u);
    EXPECT_EQ(fifo.target(), 1920);
}

TEST(AudioFifo, KeepsTheNewestSecondWhenFull) {
    AudioFifo fifo(0);
    std::vector<float> ramp(50000);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    const float* channels[] = {ramp.data(), ramp.data()};
    fifo.write(channels, 2, 50000);
    EXPECT_EQ(fifo.fill(), 48000);
    const auto b = readBlock(fifo, 100);
    ASSERT_EQ(b.count, 100);
    // Fade-in covers the first 96; sample 96 is the 2096th written.
    EXPECT_EQ(b.left[96], 2096.0f);
    EXPECT_EQ(b.left[99], 2099.0f);
}

TEST(AudioFifo, MonoFeedsBothSidesAndNullWritesZeros) {
    AudioFifo fifo(0);
    std::vector<float> mono(200, 0.5f);
    const float* one[] = {mono.data()};
    fifo.write(one, 1, 200);
    const float* withNull[] = {mono.data(), nullptr};
    fifo.write(withNull, 2, 200);
    const auto b = readBlock(fifo, 400);
    ASSERT_EQ(b.count, 400);
    for (int i = 96; i < 200; ++i) {
        EXPECT_EQ(b.left[i], 0.5f);
        EXPECT_EQ(b.right[i], 0.5f);
    }
    for (int i = 200; i < 400; ++i) {
        EXPECT_EQ(b.left[i], 0.5f);
        EXPECT_EQ(b.right[i], 0.0f);
    }
}

TEST(AudioFifo, IgnoresEmptyWritesAndReads) {
    AudioFifo fifo(0);
    std::vector<float> s(10, 1.0f);
    const float* channels[] = {s.data(), s.data()};
    fifo.write(nullptr, 2, 10);
    fifo.write(channels, 0, 10);
    fifo.write(channels, 2, 0);
    fifo.write(channels, 2, -5);
    EXPECT_EQ(fifo.fill(), 0);
    fifo.write(channels, 2, 10);
    float* none[] = {nullptr, nullptr};
    EXPECT_EQ(fifo.read(none, 10), 0);
    EXPECT_EQ(fifo.read(nullptr, 10), 0);
    EXPECT_EQ(readBlock(fifo, 0).count, 0);
    EXPECT_EQ(fifo.fill(), 10);
}

TEST(AudioFifo, DropsDownToTargetWhenFarAhead) {
    AudioFifo fifo(1920);
    writeConstant(fifo, 2880);
    ASSERT_EQ(readBlock(fifo, 960).count, 960); // playing, 1920 stored
    writeConstant(fifo, 3840);                  // 5760: not yet beyond 1920 + 4 x 960
    ASSERT_EQ(readBlock(fifo, 960).count, 960);
    EXPECT_EQ(fifo.fill(), 4800);
    writeConstant(fifo, 961); // 5761
    ASSERT_EQ(readBlock(fifo, 960).count, 960);
    EXPECT_EQ(fifo.fill(), 1920 - 960);
    EXPECT_EQ(fifo.underruns(), 0u);
}

TEST(AudioFifo, DropKeepsTheNewestSound) {
    AudioFifo fifo(0);
    std::vector<float> ramp(1000);
    std::iota(ramp.begin(), ramp.end(), 0.0f);
    const float* channels[] = {ramp.data(), ramp.data()};
    fifo.write(channels, 2, 100);
    ASSERT_EQ(readBlock(fifo, 100).count, 100); // primes with target 0
    fifo.write(channels, 2, 1000);              // 1000 > 0 + 4 x 100
    fifo.setTarget(200);
    // setTarget leaves the FIFO primed; the next read drops to 200 stored.
    const auto b = readBlock(fifo, 100);
    ASSERT_EQ(b.count, 100);
    EXPECT_EQ(b.left[0], 800.0f);
    EXPECT_EQ(fifo.fill(), 100);
}

TEST(AudioFifo, UnderrunFadesOutGrowsTargetAndWaits) {
    AudioFifo fifo(1920);
    writeConstant(fifo, 2880);
    ASSERT_EQ(readBlock(fifo, 960).count, 960);
    ASSERT_EQ(readBlock(fifo, 960).count, 960);
    ASSERT_EQ(readBlock(fifo, 960).count, 960);
    writeConstant(fifo, 500);
    const auto b = readBlock(fifo, 960);
    ASSERT_EQ(b.count, 500);
    for (int j = 0; j < 96; ++j)
        EXPECT_FLOAT_EQ(b.left[404 + j], static_cast<float>(95 - j) / 96.0f) << j;
    EXPECT_EQ(b.left[403], 1.0f);
    EXPECT_TRUE(silentFrom(b, 500));
    EXPECT_EQ(fifo.underruns(), 1u);
    EXPECT_EQ(fifo.target(), 3840);

    // Silence after the gap is the same gap: not counted again.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(readBlock(fifo, 960).count, 0);
    EXPECT_EQ(fifo.underruns(), 1u);

    // Below target + n it keeps waiting, then resumes with a fade-in.
    writeConstant(fifo, 4799);
    EXPECT_EQ(readBlock(fifo, 960).count, 0);
    writeConstant(fifo, 1);
    const auto resumed = readBlock(fifo, 960);
    ASSERT_EQ(resumed.count, 960);
    EXPECT_EQ(resumed.left[0], 0.0f);
    EXPECT_FLOAT_EQ(resumed.left[48], 0.5f);
    EXPECT_EQ(resumed.left[96], 1.0f);
}

TEST(AudioFifo, TargetGrowsToFourTimesBase) {
    AudioFifo fifo(1920);
    const std::int32_t expected[] = {3840, 5760, 7680, 7680};
    for (std::size_t round = 0; round < 4; ++round) {
        writeConstant(fifo, fifo.target() + 960);
        ASSERT_EQ(readBlock(fifo, 960).count, 960) << round;
        for (int i = 0; i < 100; ++i) // drain to an underrun
            if (readBlock(fifo, 960).count < 960) break;
        EXPECT_EQ(fifo.underruns(), round + 1);
        EXPECT_EQ(fifo.target(), expected[round]) << round;
    }
    fifo.reset();
    EXPECT_EQ(fifo.target(), 1920);
    EXPECT_EQ(fifo.underruns(), 0u);
    EXPECT_EQ(fifo.fill(), 0);
}

TEST(AudioFifo, EmptyReadAfterDeliveringReadCountsOnce) {
    AudioFifo fifo(0);
    writeConstant(fifo, 960);
    ASSERT_EQ(readBlock(fifo, 960).count, 960); // store now empty, still playing
    EXPECT_EQ(readBlock(fifo, 960).count, 0);   // delivered nothing after a full read
    EXPECT_EQ(fifo.underruns(), 1u);
    EXPECT_EQ(readBlock(fifo, 960).count, 0);
    EXPECT_EQ(fifo.underruns(), 1u);
}

TEST(AudioFifo, SetTargetClamps) {
    AudioFifo fifo(1920);
    fifo.setTarget(-5);
    EXPECT_EQ(fifo.target(), 0);
    fifo.setTarget(7000);
    EXPECT_EQ(fifo.target(), 6000);
    fifo.setTarget(2561);
    EXPECT_EQ(fifo.target(), 2561);
}

TEST(AudioSamples, PerFrameCounts) {
    struct Case {
        FrameRate rate;
        std::vector<std::int32_t> firstFrames;
    };
    const Case cases[] = {
        {{25, 1}, {1920, 1920, 1920}},
        {{50, 1}, {960, 960, 960}},
        {{30, 1}, {1600, 1600}},
        {{24, 1}, {2000, 2000}},
        {{24000, 1001}, {2002, 2002, 2002}},
        {{30000, 1001}, {1601, 1602, 1601, 1602, 1602, 1601}},
        {{60000, 1001}, {800, 801, 801, 801, 801, 800}},
    };
    for (const auto& c : cases) {
        for (std::size_t f = 0; f < c.firstFrames.size(); ++f)
            EXPECT_EQ(samplesOfFrame(static_cast<std::int64_t>(f), c.rate), c.firstFrames[f])
                << c.rate.num << "/" << c.rate.den << " frame " << f;
    }
    EXPECT_EQ(samplesOfFrame(0, {50, 1}) + 960, 1920);
    EXPECT_EQ(samplesOfFrame(0, {25, 1}) + 960, 2880);
    EXPECT_EQ(samplesOfFrame(0, {30000, 1001}) + 960, 2561);
}

TEST(AudioSamples, NoDriftOverLongRuns) {
    // 30 and 60 NTSC frames are 1001 ms of sound; every five frames close exactly.
    for (const FrameRate rate : {FrameRate{30000, 1001}, FrameRate{60000, 1001}}) {
        const std::int64_t framesPer1001Ms = rate.num / 1000;
        for (const std::int64_t start : {std::int64_t{0}, std::int64_t{5} * 123457, std::int64_t{30000} * 3600 * 24}) {
            std::int64_t sum = 0;
            for (std::int64_t f = start; f < start + framesPer1001Ms; ++f) sum += samplesOfFrame(f, rate);
            EXPECT_EQ(sum, 48048) << rate.num << " from " << start;
            std::int64_t five = 0;
            for (std::int64_t f = start; f < start + 5; ++f) five += samplesOfFrame(f, rate);
            EXPECT_EQ(five, rate.num == 30000 ? 8008 : 4004);
            EXPECT_EQ(samplesForFrames(start, rate), start * 1001 * 48 / (rate.num / 1000));
        }
    }
}

TEST(AudioSamples, ZeroFramesAndBadRates) {
    EXPECT_EQ(samplesForFrames(0, {30000, 1001}), 0);
    EXPECT_EQ(samplesForFrames(0, {1, 1}), 0);
    EXPECT_EQ(samplesForFrames(25, {25, 1}), 48000);
    EXPECT_EQ(samplesForFrames(10, {0, 1}), 0);
    EXPECT_EQ(samplesOfFrame(3, {25, 0}), 0);
}

} // namespace
} // namespace qn::scanout
