#include <atomic>
#include <qn/scanout/RecordingPipeline.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <qn/web/Log.h>

#include "RecordingChecks.h"

namespace qn::scanout {
namespace {

using test::TempFolder;

VideoMode mode(int width, int height, FrameRate rate) { return customVideoMode(width, height, rate); }

RecordOutputOptions options(const TempFolder& temp, const std::string& codec, bool audio = true,
                            int segmentMinutes = 0) {
    RecordOutputOptions o;
    o.name = "Studio 1";
    o.folder = temp.path().string();
    o.codec = codec;
    o.segmentMinutes = segmentMinutes;
    o.audio = audio;
    return o;
}

// Waits (a bounded time) for a free slot, so that no picture is lost to a
// full ring unless `waitForSlot` is off.
struct RecordingSink {
    Recording& recording;
    bool waitForSlot = true;
    int accepted = 0;
    void video(const FrameView& f) {
        for (int i = 0; waitForSlot && i < 2000 && recording.freeSlots() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        accepted += recording.pushVideo(f) ? 1 : 0;
    }
    void sound(const AudioBlock& a) { recording.pushAudio(a); }
};

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    // By length first: "x.mov" before "x 002.mov".
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.string().size() != b.string().size() ? a.string().size() < b.string().size() : a < b;
    });
    return files;
}

// Every row: 30 frames of 640x360 at 25/1 with the tone, checked with ffprobe.
class RecordingRow : public testing::TestWithParam<test::RowExpectation> {};

TEST_P(RecordingRow, RecordsPictureAndSoundAsTheRowSays) {
    const auto& row = GetParam();
    TempFolder temp;
    const FrameRate rate{25, 1};
    const int frames = 30;
    Recording recording(options(temp, row.codec), mode(640, 360, rate), *findRecordingCodec(row.codec));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    EXPECT_TRUE(recording.running());
    EXPECT_GE(recording.workerCount(), 2);
    EXPECT_LE(recording.workerCount(), 6);
    EXPECT_EQ(recording.slotCount(), std::size_t(2 * (recording.workerCount() + 2)));

    test::FrameGenerator generator(640, 360, rate);
    RecordingSink sink{recording};
    generator.run(sink, frames, 1000);
    recording.stop();
    EXPECT_FALSE(recording.running());
    EXPECT_EQ(recording.message(), "");

    const std::filesystem::path file = recording.file();
    ASSERT_EQ(filesIn(temp.path()), std::vector<std::filesystem::path>{file});
    const auto info = test::probe(file);
    ASSERT_TRUE(info);
    const auto& video = test::streamOfKind(*info, "video");
    EXPECT_EQ(video.getString("codec_name", ""), row.codecName);
    EXPECT_EQ(video.getString("pix_fmt", ""), row.pixelFormat);
    EXPECT_EQ(video.getInt("width", 0), 640);
    EXPECT_EQ(video.getInt("height", 0), 360);
    EXPECT_EQ(video.getString("avg_frame_rate", ""), "25/1");
    const auto packets = test::packetPts(file, "v");
    EXPECT_EQ(std::int64_t(packets.size()), recording.framesOut());
    EXPECT_EQ(std::filesystem::file_size(file) > std::uint64_t(recording.bytes()), true);

    const bool intra = findRecordingCodec(row.codec)->intra;
    EXPECT_EQ(sink.accepted, frames);
    EXPECT_EQ(recording.framesOut(), frames);
    EXPECT_EQ(recording.framesDropped(), 0);
    // One frame duration between neighbours, from 0 on.
    ASSERT_EQ(packets.size(), std::size_t(frames));
    const long long step = packets[1] - packets[0];
    EXPECT_GT(step, 0);
    for (std::size_t i = 1; i < packets.size(); ++i) EXPECT_EQ(packets[i] - packets[i - 1], step) << i;
    if (std::string(row.codec) != "mpeg2") {
        EXPECT_NEAR(std::stod(video.getString("duration", "0")), frames / 25.0, 0.041);
    }

    if (row.colour) test::expectColourTags(video, false);
    const auto pixel = test::firstPixel(file, 640, 360);
    ASSERT_EQ(pixel.size(), 4u);
    EXPECT_NEAR(pixel[0], 40, 8);
    EXPECT_NEAR(pixel[1], 120, 8);
    EXPECT_NEAR(pixel[2], 200, 8);
    EXPECT_EQ(pixel[3], 255);

    const auto& audio = test::streamOfKind(*info, "audio");
    EXPECT_EQ(audio.getString("codec_name", ""), row.audioCodec);
    EXPECT_EQ(audio.getString("sample_rate", ""), "48000");
    EXPECT_EQ(audio.getInt("channels", 0), 2);
    const std::int64_t samples = samplesForFrames(frames, rate);
    if (intra) {
        EXPECT_EQ(audio.getInt("bits_per_sample", 0), 24);
        test::expectExactTone(file, samples);
    } else {
        EXPECT_NEAR(double(std::stoll(audio.getString("bit_rate", "0"))), 256000.0, 40000.0);
        test::expectTone(file, samples);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, RecordingRow, testing::ValuesIn(test::rowExpectations),
                         [](const auto& param) {
                             std::string name = param.param.codec;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(RecordingPipeline, HdRecordingsAreTaggedBt709) {
    for (const char* codec : {"prores-noalpha", "h264"}) {
        TempFolder temp;
        Recording recording(options(temp, codec, false), mode(1280, 720, {50, 1}), *findRecordingCodec(codec));
        std::string error;
        ASSERT_TRUE(recording.open(error)) << error;
        test::FrameGenerator generator(1280, 720, {50, 1});
        RecordingSink sink{recording};
        generator.run(sink, 5, 0, 5, false);
        recording.stop();
        const auto info = test::probe(recording.file());
        ASSERT_TRUE(info);
        const auto& video = test::streamOfKind(*info, "video");
        SCOPED_TRACE(codec);
        test::expectColourTags(video, true);
        const auto pixel = test::firstPixel(recording.file(), 1280, 720);
        ASSERT_EQ(pixel.size(), 4u);
        EXPECT_NEAR(pixel[0], 40, 8) << codec;
        EXPECT_NEAR(pixel[2], 200, 8) << codec;
    }
}

// A 720p green: every picture of the file carries the tags its decoder needs
// to show that green again.
TEST_P(RecordingRow, EveryHdPictureCarriesItsColourTags) {
    const auto& row = GetParam();
    TempFolder temp;
    Recording recording(options(temp, row.codec, false), mode(1280, 720, {25, 1}), *findRecordingCodec(row.codec));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(1280, 720, {25, 1}, 0, 200, 0);
    RecordingSink sink{recording};
    generator.run(sink, 6, 0, 0, false);
    recording.stop();

    const auto colours = test::frameColours(recording.file());
    ASSERT_EQ(colours.size(), 6u);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        if (row.colour) {
            EXPECT_EQ(colours[i], (test::FrameColour{"tv", "bt709", "bt709", "bt709"})) << "picture " << i;
        } else {
            // RGB rows have no matrix or range to tag; they must not claim a YUV one.
            EXPECT_NE(colours[i].range, "tv") << "picture " << i;
            EXPECT_TRUE(colours[i].matrix == "unknown" || colours[i].matrix == "gbr") << "picture " << i;
        }
    }
    const auto pixel = test::firstPixel(recording.file(), 1280, 720);
    ASSERT_EQ(pixel.size(), 4u);
    EXPECT_NEAR(pixel[0], 0, 2);
    EXPECT_NEAR(pixel[1], 200, 2);
    EXPECT_NEAR(pixel[2], 0, 2);
}

TEST(RecordingPipeline, StraightAlphaSurvivesInAlphaCodecs) {
    for (const char* codec : {"prores", "utvideo", "cineform"}) {
        TempFolder temp;
        Recording recording(options(temp, codec, false), mode(64, 36, {25, 1}), *findRecordingCodec(codec));
        std::string error;
        ASSERT_TRUE(recording.open(error)) << error;
        test::FrameGenerator generator(64, 36, {25, 1}, 200, 120, 40, 128);
        RecordingSink sink{recording};
        generator.run(sink, 3, 0, 2, false);
        recording.stop();
        const auto pixel = test::firstPixel(recording.file(), 64, 36);
        ASSERT_EQ(pixel.size(), 4u) << codec;
        EXPECT_NEAR(pixel[3], 128, 2) << codec;
    }
}

TEST(RecordingPipeline, MissedTicksLeaveGaps) {
    struct Case {
        const char* codec;
        std::int64_t framesOut;
    };
    for (const Case c : {Case{"utvideo", 3}, Case{"h264", 2}}) {
        TempFolder temp;
        Recording recording(options(temp, c.codec, false), mode(64, 36, {25, 1}), *findRecordingCodec(c.codec));
        std::string error;
        ASSERT_TRUE(recording.open(error)) << error;
        test::FrameGenerator generator(64, 36, {25, 1});
        ASSERT_TRUE(recording.pushVideo(generator.frame(100)));
        ASSERT_TRUE(recording.pushVideo(generator.frame(102)));
        recording.stop();
        EXPECT_EQ(recording.framesOut(), c.framesOut) << c.codec;
        EXPECT_EQ(recording.framesDropped(), 1) << c.codec;
        const auto pts = test::packetPts(recording.file(), "v");
        ASSERT_EQ(std::int64_t(pts.size()), c.framesOut) << c.codec;
        // Frame 102 lies two frame durations after frame 100 in both.
        const auto info = test::probe(recording.file());
        ASSERT_TRUE(info);
        const std::string timeBase = test::streamOfKind(*info, "video").getString("time_base", "");
        const long long frame = std::stoll(timeBase.substr(timeBase.find('/') + 1)) / 25;
        EXPECT_EQ(pts.back() - pts.front(), 2 * frame) << c.codec;
    }
}

TEST(RecordingPipeline, FrameNumbersThatDoNotAdvanceContinueAfterTheLastPicture) {
    TempFolder temp;
    Recording recording(options(temp, "utvideo", false), mode(64, 36, {25, 1}), *findRecordingCodec("utvideo"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(64, 36, {25, 1});
    for (std::uint64_t number : {101u, 101u, 90u, 91u}) {
        ASSERT_TRUE(recording.pushVideo(generator.frame(number)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    recording.stop();
    EXPECT_EQ(recording.framesOut(), 4);
    EXPECT_EQ(recording.framesDropped(), 0);
    EXPECT_EQ(test::packetPts(recording.file(), "v").size(), 4u);
}

TEST(RecordingPipeline, SoundBeforeThePictureIsDroppedAndOneChannelFillsBothSides) {
    TempFolder temp;
    const FrameRate rate{25, 1};
    Recording recording(options(temp, "utvideo"), mode(64, 36, rate), *findRecordingCodec("utvideo"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    std::vector<float> early(4800, 0.9f);
    const float* earlyChannels[] = {early.data()};
    recording.pushAudio(AudioBlock{earlyChannels, 1, 4800, 48000, 0});

    test::FrameGenerator generator(64, 36, rate);
    for (int i = 0; i < 10; ++i) {
        recording.pushVideo(generator.frame(std::uint64_t(i)));
        recording.pushAudio(generator.audio(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    recording.stop();
    const std::string raw = test::decodeRaw(recording.file(), "a", "s32le");
    ASSERT_EQ(raw.size(), std::size_t(samplesForFrames(10, rate)) * 8);
    for (std::size_t i = 0; i < raw.size() / 8; ++i) {
        std::int32_t left, right;
        std::memcpy(&left, raw.data() + i * 8, 4);
        std::memcpy(&right, raw.data() + i * 8 + 4, 4);
        ASSERT_EQ(left, right) << i;
        ASSERT_EQ(left >> 8, std::int32_t(test::toneSample(0, std::int64_t(i)) * 8388607.0f)) << i;
    }
}

TEST(RecordingPipeline, PcmSamplesAreClampedAndTruncated) {
    TempFolder temp;
    const FrameRate rate{25, 1};
    Recording recording(options(temp, "utvideo"), mode(64, 36, rate), *findRecordingCodec("utvideo"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(64, 36, rate);
    const std::vector<float> values{1.5f, -1.0f, 0.5f, -2.0f, 0.0f, -0.25f};
    std::vector<float> left(1920), right(1920);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = values[i % values.size()];
        right[i] = values[(i + 1) % values.size()];
    }
    const float* channels[] = {left.data(), right.data()};
    recording.pushVideo(generator.frame(0));
    recording.pushAudio(AudioBlock{channels, 2, 1920, 48000, 0});
    recording.stop();
    const std::string raw = test::decodeRaw(recording.file(), "a", "s32le");
    ASSERT_EQ(raw.size(), 1920u * 8);
    const std::int32_t expected[] = {8388607, -8388607, 4194303, -8388607, 0, -2097151};
    for (std::size_t i = 0; i < 1920; ++i) {
        std::int32_t l, r;
        std::memcpy(&l, raw.data() + i * 8, 4);
        std::memcpy(&r, raw.data() + i * 8 + 4, 4);
        ASSERT_EQ(l >> 8, expected[i % 6]) << i;
        ASSERT_EQ(r >> 8, expected[(i + 1) % 6]) << i;
    }
}

// At 1 frame per second a one-minute segment is 60 frames.
TEST(RecordingPipeline, SplitsIntoSegmentsOfTheConfiguredLength) {
    struct Case {
        const char* codec;
        bool audio;
        const char* extension;
        int width, height; // x264 refuses the tiny bit rate of a tiny picture
    };
    for (const Case c : {Case{"utvideo", true, ".mov", 64, 36}, Case{"h264", false, ".mp4", 640, 360}}) {
        TempFolder temp;
        const FrameRate rate{1, 1};
        Recording recording(options(temp, c.codec, c.audio, 1), mode(c.width, c.height, rate),
                            *findRecordingCodec(c.codec));
        std::string error;
        ASSERT_TRUE(recording.open(error)) << error;
        const std::string first = recording.file();
        test::FrameGenerator generator(c.width, c.height, rate);
        RecordingSink sink{recording};
        generator.run(sink, 65, 0, 1, c.audio);
        recording.stop();
        ASSERT_EQ(recording.framesDropped(), 0) << c.codec;
        const auto files = filesIn(temp.path());
        ASSERT_EQ(files.size(), 2u) << c.codec;
        EXPECT_EQ(files[0].string(), first);
        const std::string base = first.substr(0, first.size() - std::strlen(c.extension));
        EXPECT_EQ(files[1].string(), base + " 002" + c.extension);
        EXPECT_EQ(recording.file(), files[1].string());
        EXPECT_EQ(test::packetPts(files[0], "v").size(), 60u) << c.codec;
        const auto second = test::packetPts(files[1], "v");
        ASSERT_EQ(second.size(), 5u) << c.codec;
        EXPECT_EQ(second.front(), 0) << c.codec;
        if (c.audio) {
            const auto sound = test::packetPts(files[1], "a");
            ASSERT_FALSE(sound.empty());
            EXPECT_EQ(sound.front(), 0);
            // Sound is written as far as it has arrived, so the split need not
            // fall on the picture's boundary; none is lost or doubled.
            EXPECT_EQ(test::decodeRaw(files[0], "a", "s32le").size() + test::decodeRaw(files[1], "a", "s32le").size(),
                      65u * 48000 * 8);
        }
    }
}

TEST(RecordingPipeline, StopWritesEveryPictureHandedOver) {
    TempFolder temp;
    const FrameRate rate{50, 1};
    Recording recording(options(temp, "prores"), mode(1920, 1080, rate), *findRecordingCodec("prores"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(1920, 1080, rate);
    RecordingSink sink{recording, false};
    // As fast as the ring takes them: the workers are still encoding at stop.
    generator.run(sink, int(recording.slotCount()), 0, 0);
    recording.stop();
    ASSERT_GT(sink.accepted, 0);
    EXPECT_EQ(recording.framesOut() - recording.framesDropped(), sink.accepted);
    const auto pts = test::packetPts(recording.file(), "v");
    EXPECT_EQ(std::int64_t(pts.size()), recording.framesOut());
    EXPECT_EQ(recording.framesOut(), std::int64_t(recording.slotCount()));
    test::expectExactTone(recording.file(), samplesForFrames(recording.framesOut(), rate));
}

TEST(RecordingPipeline, CloseFreesTheRingAndKeepsTheFiguresAndTheFile) {
    TempFolder temp;
    const FrameRate rate{25, 1};
    Recording recording(options(temp, "h264"), mode(320, 180, rate), *findRecordingCodec("h264"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(320, 180, rate);
    RecordingSink sink{recording};
    generator.run(sink, 20, 1000);
    recording.close();
    EXPECT_EQ(recording.slotCount(), 0u);
    EXPECT_EQ(recording.workerCount(), 0);
    EXPECT_FALSE(recording.running());
    EXPECT_EQ(recording.framesOut(), 20);
    EXPECT_GT(recording.bytes(), 0);
    EXPECT_EQ(test::packetPts(recording.file(), "v").size(), 20u);
    // Pictures after the close are refused, and closing again is harmless.
    EXPECT_FALSE(recording.pushVideo(generator.frame(20)));
    EXPECT_EQ(recording.freeSlots(), 0u);
    recording.close();
    EXPECT_EQ(recording.framesOut(), 20);
}

TEST(RecordingPipeline, CloseWhileTheRenderThreadHandsOverPictures) {
    TempFolder temp;
    const FrameRate rate{25, 1};
    Recording recording(options(temp, "mpeg2", false), mode(320, 180, rate), *findRecordingCodec("mpeg2"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(320, 180, rate);
    std::atomic<bool> go{true};
    std::atomic<std::uint64_t> pushed{0};
    std::thread render([&] {
        for (std::uint64_t n = 0; go; ++n) {
            recording.pushVideo(generator.frame(n));
            pushed = n + 1;
        }
    });
    while (pushed < 50) std::this_thread::yield();
    recording.close();
    go = false;
    render.join();
    EXPECT_EQ(recording.slotCount(), 0u);
    EXPECT_GT(recording.framesOut(), 0);
}

TEST(RecordingPipeline, StopBeforeThFirstPictureLeavesNoFile) {
    TempFolder temp;
    Recording recording(options(temp, "mpeg2"), mode(64, 36, {25, 1}), *findRecordingCodec("mpeg2"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    EXPECT_TRUE(std::filesystem::exists(recording.file()));
    recording.stop();
    EXPECT_TRUE(filesIn(temp.path()).empty());
    EXPECT_EQ(recording.framesOut(), 0);
}

TEST(RecordingPipeline, AFullDiskEndsTheRecordingWithItsFileClosed) {
    TempFolder temp;
    Recording recording(options(temp, "utvideo", false), mode(64, 36, {25, 1}), *findRecordingCodec("utvideo"));
    int queries = 0;
    recording.setFreeSpaceQuery([&](const std::filesystem::path& folder) -> std::optional<std::uint64_t> {
        EXPECT_EQ(folder, temp.path());
        ++queries;
        return std::uint64_t(900) * 1024 * 1024;
    });
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(64, 36, {25, 1});
    RecordingSink sink{recording};
    for (int i = 0; i < 600 && recording.running(); ++i) sink.video(generator.frame(std::uint64_t(i)));
    EXPECT_FALSE(recording.running());
    recording.stop();
    EXPECT_EQ(queries, 1);
    EXPECT_EQ(recording.message(), "stopped: the disk is full");
    EXPECT_GE(recording.framesOut(), Recording::diskCheckSlots);
    const auto info = test::probe(recording.file());
    ASSERT_TRUE(info) << "the file has its trailer";
    EXPECT_EQ(std::int64_t(test::packetPts(recording.file(), "v").size()), recording.framesOut());
}

TEST(RecordingPipeline, UnknownOrAmpleFreeSpaceKeepsRecording) {
    for (const std::optional<std::uint64_t> space : {std::optional<std::uint64_t>(),
                                                      std::optional<std::uint64_t>(Recording::minimumFreeBytes)}) {
        TempFolder temp;
        Recording recording(options(temp, "utvideo", false), mode(32, 18, {25, 1}), *findRecordingCodec("utvideo"));
        int queries = 0;
        recording.setFreeSpaceQuery([&](const std::filesystem::path&) {
            ++queries;
            return space;
        });
        std::string error;
        ASSERT_TRUE(recording.open(error)) << error;
        test::FrameGenerator generator(32, 18, {25, 1});
        RecordingSink sink{recording};
        generator.run(sink, 300, 0, 0, false);
        EXPECT_TRUE(recording.running());
        recording.stop();
        EXPECT_EQ(queries, 1);
        EXPECT_EQ(recording.message(), "");
        EXPECT_EQ(recording.framesOut(), 300);
    }
}

TEST(RecordingPipeline, IgnoresPicturesItCannotTake) {
    TempFolder temp;
    Recording recording(options(temp, "utvideo", false), mode(64, 36, {25, 1}), *findRecordingCodec("utvideo"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator small(32, 36, {25, 1});
    test::FrameGenerator right(64, 36, {25, 1});
    EXPECT_FALSE(recording.pushVideo(small.frame(0)));
    FrameView uyvy = right.frame(0);
    uyvy.format = PixelFormat::UYVY;
    EXPECT_FALSE(recording.pushVideo(uyvy));
    FrameView shortData = right.frame(0);
    shortData.size -= 4;
    EXPECT_FALSE(recording.pushVideo(shortData));
    EXPECT_TRUE(recording.pushVideo(right.frame(0)));
    recording.stop();
    EXPECT_FALSE(recording.pushVideo(right.frame(1)));
    EXPECT_EQ(recording.framesOut(), 1);
}

TEST(RecordingPipeline, FolderThatCannotBeMadeFailsTheOpen) {
    TempFolder temp;
    std::ofstream(temp.path() / "blocker") << "x";
    auto o = options(temp, "utvideo");
    o.folder = (temp.path() / "blocker" / "sub").string();
    Recording recording(o, mode(64, 36, {25, 1}), *findRecordingCodec("utvideo"));
    std::string error;
    EXPECT_FALSE(recording.open(error));
    EXPECT_EQ(error.rfind("folder " + o.folder + ": ", 0), 0u) << error;
}

TEST(RecordingPipeline, ATakenNameGetsACounter) {
    TempFolder temp;
    const auto codec = findRecordingCodec("utvideo");
    Recording a(options(temp, "utvideo", false), mode(32, 18, {25, 1}), *codec);
    Recording b(options(temp, "utvideo", false), mode(32, 18, {25, 1}), *codec);
    std::string error;
    ASSERT_TRUE(a.open(error)) << error;
    ASSERT_TRUE(b.open(error)) << error;
    const std::string first = std::filesystem::path(a.file()).filename().string();
    const std::string second = std::filesystem::path(b.file()).filename().string();
    EXPECT_EQ(first.rfind("Studio 1 20", 0), 0u) << first;
    EXPECT_NE(first, second);
    // Within the same second the counter tells them apart.
    if (first.substr(0, 28) == second.substr(0, 28)) {
        EXPECT_EQ(second.substr(28), " (2).mov") << second;
    }
}

} // namespace
} // namespace qn::scanout
