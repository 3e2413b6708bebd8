#pragma once

// Checks of recorded files through ffprobe and ffmpeg, shared by the
// pipeline and the output tests.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/mount.h>

#include <qn/scanout/AudioFifo.h>

#include "FrameGenerator.h"
#include "TestTools.h"

namespace qn::scanout::test {

struct RowExpectation {
    const char* codec;
    const char* codecName; // ffprobe's codec_name
    const char* pixelFormat;
    const char* audioCodec;
    bool colour;
};

inline const RowExpectation rowExpectations[] = {
    // FFmpeg's ProRes decoder hands 4444 pictures out as 12-bit.
    {"prores", "prores", "yuva444p12le", "pcm_s24le", true},
    {"prores-noalpha", "prores", "yuv444p12le", "pcm_s24le", true},
    {"cineform", "cfhd", "gbrap12le", "pcm_s24le", false},
    {"utvideo", "utvideo", "gbrap", "pcm_s24le", false},
    {"h264", "h264", "yuv420p", "aac", true},
    {"mpeg2", "mpeg2video", "yuv420p", "aac", true},
};

inline const web::Json& streamOfKind(const web::Json& info, const std::string& kind) {
    for (const auto& s : info.get("streams").items())
        if (s.getString("codec_type", "") == kind) return s;
    static const web::Json none;
    return none;
}

// Checks the colour tags: SMPTE 170M below 720 lines, BT.709 above. ProRes
// pictures name the SMPTE 170M curve by its BT.709 twin: their header has no
// code of its own for it.
inline void expectColourTags(const web::Json& video, bool hd) {
    const std::string name = hd ? "bt709" : "smpte170m";
    const bool prores = video.getString("codec_name", "") == "prores";
    EXPECT_EQ(video.getString("color_range", ""), "tv");
    EXPECT_EQ(video.getString("color_space", ""), name);
    EXPECT_EQ(video.getString("color_primaries", ""), name);
    EXPECT_EQ(video.getString("color_transfer", ""), prores ? "bt709" : name);
}

// Counts sign changes of one channel of interleaved float samples.
inline int zeroCrossings(const std::vector<float>& samples, int channel, std::size_t from, std::size_t to) {
    int n = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        if ((samples[2 * (i - 1) + channel] < 0) != (samples[2 * i + channel] < 0)) ++n;
    return n;
}

inline std::vector<float> decodeFloatSound(const std::filesystem::path& file) {
    const std::string raw = decodeRaw(file, "a", "f32le", {"-ac", "2", "-ar", "48000"});
    std::vector<float> samples(raw.size() / sizeof(float));
    std::memcpy(samples.data(), raw.data(), samples.size() * sizeof(float));
    return samples;
}

// The recorded 24-bit sound equals the tone sample for sample.
inline void expectExactTone(const std::filesystem::path& file, std::int64_t samples) {
    const std::string raw = decodeRaw(file, "a", "s32le");
    ASSERT_EQ(std::int64_t(raw.size()), samples * 2 * 4);
    for (std::int64_t i = 0; i < samples; ++i) {
        for (int c = 0; c < 2; ++c) {
            std::int32_t value;
            std::memcpy(&value, raw.data() + (i * 2 + c) * 4, 4);
            const auto expected = std::int32_t(toneSample(c, i) * 8388607.0f);
            ASSERT_EQ(value >> 8, expected) << "sample " << i << " channel " << c;
        }
    }
}

// An encoded tone: its loudness and its two frequencies come through.
inline void expectTone(const std::filesystem::path& file, std::int64_t samples) {
    const auto sound = decodeFloatSound(file);
    const std::size_t count = sound.size() / 2;
    ASSERT_NEAR(double(count), double(samples), 2048.0);
    ASSERT_GT(count, 9600u);
    const std::size_t from = 4800, to = count - 2400;
    double energy = 0;
    for (std::size_t i = from; i < to; ++i) energy += double(sound[2 * i]) * sound[2 * i];
    EXPECT_NEAR(std::sqrt(energy / double(to - from)), 0.5 / std::sqrt(2.0), 0.03);
    const double seconds = double(to - from) / 48000.0;
    EXPECT_NEAR(zeroCrossings(sound, 0, from, to) / seconds, 2000.0, 60.0);
    EXPECT_NEAR(zeroCrossings(sound, 1, from, to) / seconds, 1000.0, 30.0);
}

// The centre pixel of the first picture, decoded as RGBA.
inline std::vector<int> firstPixel(const std::filesystem::path& file, int width, int height) {
    const std::string rgba = decodeRaw(file, "v", "rgba", {"-frames:v", "1"});
    if (rgba.size() != std::size_t(width) * height * 4) return {};
    const std::size_t at = (std::size_t(height / 2) * width + width / 2) * 4;
    return {std::uint8_t(rgba[at]), std::uint8_t(rgba[at + 1]), std::uint8_t(rgba[at + 2]),
            std::uint8_t(rgba[at + 3])};
}

// A tmpfs of a few MiB mounted on a fresh folder, to fill a disk for real.
// Mounting needs root (or CAP_SYS_ADMIN); `mounted` tells whether it worked.
class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t bytes) : path_(temp_.path() / "disk") {
        std::filesystem::create_directory(path_);
        const std::string options = "size=" + std::to_string(bytes);
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t available() const { return std::filesystem::space(path_).available; }

private:
    TempFolder temp_;
    std::filesystem::path path_;
    bool mounted_ = false;
};

} // namespace qn::scanout::test
