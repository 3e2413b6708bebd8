#include <qn/scanout/RecordingCodecs.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <qn/web/Log.h>

#include "TestTools.h"

namespace qn::scanout {
namespace {

TEST(RecordingCodecs, TableRowsAreFoundByExactName) {
    std::vector<std::string> names;
    for (const auto& row : recordingCodecs()) names.emplace_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"prores", "prores-noalpha", "cineform", "utvideo", "h264", "mpeg2"}));
    EXPECT_EQ(findRecordingCodec("ProRes"), nullptr);
    EXPECT_EQ(findRecordingCodec("h264 "), nullptr);
    const auto* h264 = findRecordingCodec("h264");
    ASSERT_NE(h264, nullptr);
    EXPECT_FALSE(h264->intra);
    EXPECT_EQ(h264->muxer, "mp4");
    EXPECT_EQ(findRecordingCodec("prores")->pixelFormat, "yuva444p10le");
    EXPECT_TRUE(findRecordingCodec("cineform")->alpha);
    EXPECT_FALSE(findRecordingCodec("prores-noalpha")->alpha);
}

TEST(RecordingCodecs, BitRatesFollowSizeRateAndBitsPerPixel) {
    const auto& h264 = *findRecordingCodec("h264");
    const auto& mpeg2 = *findRecordingCodec("mpeg2");
    auto r = recordingRate(h264, 1920, 1080, {25, 1});
    EXPECT_EQ(r.bitRate, 10368000);
    EXPECT_EQ(r.maxRate, 15552000);
    EXPECT_EQ(r.bufferSize, 10368000);
    EXPECT_EQ(r.gop, 25);
    r = recordingRate(mpeg2, 1920, 1080, {25, 1});
    EXPECT_EQ(r.bitRate, 20736000);
    EXPECT_EQ(r.maxRate, 31104000);
    r = recordingRate(h264, 1920, 1080, {60000, 1001});
    EXPECT_EQ(r.bitRate, std::int64_t(1080.0 * 1920.0 * (60000.0 / 1001.0) * 0.2));
    EXPECT_NEAR(double(r.bitRate), 24.86e6, 0.01e6);
    EXPECT_EQ(r.maxRate, r.bitRate * 3 / 2);
    EXPECT_EQ(r.gop, 60);
    EXPECT_EQ(recordingRate(h264, 64, 36, {1, 2}).gop, 1);
}

TEST(RecordingCodecs, EncoderChoiceFallsBackAndLogsEachFailure) {
    const VideoMode mode = customVideoMode(640, 360, {25, 1});
    std::string error, name;
    AVCodecContext* encoder = openRecordingEncoder(*findRecordingCodec("h264"), mode, error, &name);
    ASSERT_NE(encoder, nullptr) << error;
    EXPECT_EQ(error, "");
    if (name == "libx264") {
        // No VAAPI device here: the hardware encoder's failure was logged first.
        bool logged = false;
        for (const auto& e : recentLogEntries(50))
            logged = logged || e.message.rfind("Recording: h264_vaapi: ", 0) == 0;
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(encoder->gop_size, 25);
    EXPECT_EQ(encoder->max_b_frames, 0);
    EXPECT_EQ(encoder->colorspace, AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(encoder->color_range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(encoder->time_base.num, 1);
    EXPECT_EQ(encoder->time_base.den, 25);
    avcodec_free_context(&encoder);

    RecordingCodec missing = *findRecordingCodec("h264");
    missing.encoders = {"no_such_encoder", "neither_this"};
    EXPECT_EQ(openRecordingEncoder(missing, mode, error), nullptr);
    EXPECT_EQ(error, "h264 has no encoder in this FFmpeg build");
    EXPECT_FALSE(hasRecordingEncoder(missing));

    // An encoder that exists but refuses the format: its own failure is the error.
    RecordingCodec refused = *findRecordingCodec("utvideo");
    refused.pixelFormat = "yuva444p10le";
    EXPECT_EQ(openRecordingEncoder(refused, mode, error), nullptr);
    EXPECT_EQ(error.rfind("utvideo: ", 0), 0u) << error;
}

TEST(RecordingCodecs, ProResAlphaAsksForProfile4444) {
    std::string error;
    AVCodecContext* encoder =
        openRecordingEncoder(*findRecordingCodec("prores"), customVideoMode(1920, 1080, {25, 1}), error);
    ASSERT_NE(encoder, nullptr) << error;
    EXPECT_EQ(encoder->profile, 4);
    EXPECT_EQ(encoder->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(encoder->thread_count, 1);
    avcodec_free_context(&encoder);
}

TEST(RecordingCodecs, AacEncoder) {
    std::string error;
    AVCodecContext* aac = openAacEncoder(true, error);
    ASSERT_NE(aac, nullptr) << error;
    EXPECT_EQ(aac->sample_rate, 48000);
    EXPECT_EQ(aac->bit_rate, 256000);
    EXPECT_EQ(aac->ch_layout.nb_channels, 2);
    EXPECT_EQ(aac->sample_fmt, AV_SAMPLE_FMT_FLTP);
    EXPECT_GT(aac->frame_size, 0);
    avcodec_free_context(&aac);
}

TEST(RecordingCodecs, SegmentLengths) {
    EXPECT_EQ(segmentLengthFrames({25, 1}, 10), 15000);
    EXPECT_EQ(segmentLengthFrames({60000, 1001}, 10), std::int64_t(600.0 * 60000.0 / 1001.0));
    EXPECT_EQ(segmentLengthFrames({60000, 1001}, 10), 35964);
    EXPECT_EQ(segmentLengthFrames({25, 1}, 0), 0);
    EXPECT_EQ(segmentLengthFrames({25, 1}, -3), 0);
}

TEST(RecordingCodecs, FileNames) {
    EXPECT_EQ(sanitizeRecordingName("<>"), "__");
    EXPECT_EQ(sanitizeRecordingName(""), "Recording");
    EXPECT_EQ(sanitizeRecordingName("a:b\"c/d\\e|f?g*h\ti"), "a_b_c_d_e_f_g_h_i");
    EXPECT_EQ(sanitizeRecordingName("Studio 1 \xC3\xA9"), "Studio 1 \xC3\xA9");

    std::tm start{};
    start.tm_year = 2024 - 1900;
    start.tm_mon = 4;
    start.tm_mday = 1;
    start.tm_hour = 14;
    start.tm_min = 3;
    start.tm_sec = 7;
    start.tm_isdst = -1;
    const std::string base = recordingBaseName("Studio 1", std::mktime(&start));
    EXPECT_EQ(base, "Studio 1 2024-05-01 14-03-07");
    EXPECT_EQ(segmentFileName(base, 1, ".mov"), "Studio 1 2024-05-01 14-03-07.mov");
    EXPECT_EQ(segmentFileName(base, 2, ".mov"), "Studio 1 2024-05-01 14-03-07 002.mov");
    EXPECT_EQ(segmentFileName(base + " (2)", 3, ".mov"), "Studio 1 2024-05-01 14-03-07 (2) 003.mov");
    EXPECT_EQ(segmentFileName("x", 1000, ".ts"), "x 1000.ts");
    EXPECT_EQ(recordingBaseName("", std::mktime(&start)), "Recording 2024-05-01 14-03-07");
}

TEST(RecordingCodecs, DefaultFolderIsTheXdgVideosFolder) {
    test::TempFolder home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_VIDEOS_DIR");
    EXPECT_EQ(defaultRecordingFolder(), (home.path() / "Videos").string());

    std::filesystem::create_directories(home.path() / ".config");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_MUSIC_DIR=\"$HOME/Music\"\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n";
    EXPECT_EQ(defaultRecordingFolder(), (home.path() / "Filme").string());

    ::setenv("XDG_VIDEOS_DIR", "/srv/recordings", 1);
    EXPECT_EQ(defaultRecordingFolder(), "/srv/recordings");
    ::unsetenv("XDG_VIDEOS_DIR");
    ::unsetenv("HOME");
    EXPECT_EQ(defaultRecordingFolder(), "");
}

} // namespace
} // namespace qn::scanout
