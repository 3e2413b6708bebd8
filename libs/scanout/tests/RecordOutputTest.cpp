#include <qn/scanout/RecordOutput.h>

#include <gtest/gtest.h>

#include <fstream>

#include <qn/web/Log.h>

#include "RecordingChecks.h"

namespace qn::scanout {
namespace {

using test::TempFolder;

RecordOutput::Options options(const TempFolder& temp, const std::string& codec, bool audio = true) {
    RecordOutput::Options o;
    o.name = "Studio 1";
    o.folder = temp.path().string();
    o.codec = codec;
    o.segmentMinutes = 10;
    o.audio = audio;
    return o;
}

struct OutputSink {
    RecordOutput& output;
    void video(const FrameView& f) { output.sendVideo(f); }
    void sound(const AudioBlock& a) { output.sendAudio(a); }
};

const VideoMode smallMode = customVideoMode(640, 360, {25, 1});

bool logged(const std::string& text, bool prefix = false) {
    for (const auto& e : recentLogEntries(500))
        if (prefix ? e.message.rfind(text, 0) == 0 : e.message == text) return true;
    return false;
}

TEST(RecordOutput, AFreshOutputIsStoppedAndIdle) {
    TempFolder temp;
    RecordOutput output(options(temp, "prores"));
    EXPECT_EQ(output.type(), "record");
    EXPECT_TRUE(output.wantsVideo());
    EXPECT_TRUE(output.wantsFrame());
    EXPECT_TRUE(output.isIdle());
    EXPECT_FALSE(output.isClock());
    EXPECT_TRUE(output.waitReady(100));
    const OutputStatus s = output.status();
    EXPECT_EQ(s.state, OutputStopped);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.recording, 0);
    EXPECT_EQ(s.file, "");
    EXPECT_EQ(s.bytes, 0);
    EXPECT_EQ(s.framesOut, 0);
    EXPECT_EQ(s.connections, -1);
    EXPECT_EQ(s.buffered, -1);
    const web::Json json = outputStatusJson(s);
    EXPECT_EQ(json.get("recording"), web::Json(false));
    EXPECT_EQ(json.get("file"), web::Json(""));
    EXPECT_EQ(json.get("bytes").asInt(-1), 0);
    EXPECT_FALSE(json.has("connections"));
}

TEST(RecordOutput, FrameFormatAsksForStraightAlphaWhereAlphaIsKept) {
    TempFolder temp;
    const std::pair<const char*, bool> cases[] = {{"prores", true},   {"prores-noalpha", false}, {"cineform", true},
                                                  {"utvideo", true},  {"h264", false},           {"mpeg2", false},
                                                  {"ProRes", true}};
    for (const auto& [codec, straight] : cases) {
        RecordOutput output(options(temp, codec));
        const FrameFormat f = output.frameFormat();
        EXPECT_EQ(f.format, PixelFormat::BGRA) << codec;
        EXPECT_EQ(f.unpremultiply, straight) << codec;
        EXPECT_FALSE(f.interlaced) << codec;
        EXPECT_EQ(f.flicker, 0.0f) << codec;
    }
}

TEST(RecordOutput, AnUnknownCodecFailsTheStartAndStopKeepsTheError) {
    TempFolder temp;
    RecordOutput output(options(temp, "ProRes"));
    EXPECT_FALSE(output.start(smallMode));
    EXPECT_EQ(output.status().state, OutputError);
    EXPECT_EQ(output.status().message, "unknown codec 'ProRes'");
    EXPECT_TRUE(logged("Record output 'Studio 1': unknown codec 'ProRes'"));
    output.stop();
    EXPECT_EQ(output.status().state, OutputError);
    EXPECT_EQ(output.status().message, "unknown codec 'ProRes'");
    std::string error;
    EXPECT_FALSE(output.startRecording(&error));
    EXPECT_EQ(error, "the output is not running");
}

TEST(RecordOutput, RecordingNeedsARunningOutput) {
    TempFolder temp;
    RecordOutput output(options(temp, "utvideo"));
    std::string error;
    EXPECT_FALSE(output.startRecording(&error));
    EXPECT_EQ(error, "the output is not running");
    EXPECT_EQ(output.status().message, "the output is not running");
    EXPECT_TRUE(output.start(smallMode));
    EXPECT_EQ(output.status().message, "");
    EXPECT_EQ(output.status().state, OutputRunning);
}

class RecordOutputRow : public testing::TestWithParam<test::RowExpectation> {};

TEST_P(RecordOutputRow, RecordsThroughTheOutputInterface) {
    const auto& row = GetParam();
    TempFolder temp;
    RecordOutput output(options(temp, row.codec));
    ASSERT_TRUE(output.start(smallMode)) << output.status().message;
    EXPECT_TRUE(output.isIdle());
    std::string error;
    ASSERT_TRUE(output.startRecording(&error)) << error;
    EXPECT_FALSE(output.isIdle());
    const std::string file = output.status().file;
    EXPECT_EQ(output.status().recording, 1);
    ASSERT_TRUE(output.startRecording(&error)) << "a running recording is kept";
    EXPECT_EQ(output.status().file, file);

    test::FrameGenerator generator(640, 360, smallMode.rate);
    OutputSink sink{output};
    generator.run(sink, 25, 500);
    output.stopRecording();
    const OutputStatus s = output.status();
    EXPECT_EQ(s.state, OutputRunning);
    EXPECT_EQ(s.recording, 0);
    EXPECT_EQ(s.message, "");
    EXPECT_EQ(s.file, file);
    EXPECT_GT(s.bytes, 0);
    EXPECT_TRUE(output.isIdle());
    EXPECT_TRUE(logged("Recording to " + file + " (", true));
    EXPECT_TRUE(logged("Recorded " + file));

    const auto info = test::probe(file);
    ASSERT_TRUE(info);
    const auto& video = test::streamOfKind(*info, "video");
    EXPECT_EQ(video.getString("codec_name", ""), row.codecName);
    EXPECT_EQ(video.getString("pix_fmt", ""), row.pixelFormat);
    EXPECT_EQ(std::int64_t(test::packetPts(file, "v").size()), s.framesOut);
    if (findRecordingCodec(row.codec)->intra) {
        EXPECT_EQ(s.framesOut, 25);
        test::expectExactTone(file, samplesForFrames(25, smallMode.rate));
    } else {
        EXPECT_EQ(s.framesOut + s.framesDropped, 25);
        test::expectTone(file, samplesForFrames(25, smallMode.rate));
    }
    EXPECT_EQ(test::streamOfKind(*info, "audio").getString("codec_name", ""), row.audioCodec);

    output.stop();
    EXPECT_EQ(output.status().state, OutputStopped);
    EXPECT_EQ(output.status().file, file) << "the last recording stays visible";
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, RecordOutputRow, testing::ValuesIn(test::rowExpectations),
                         [](const auto& param) {
                             std::string name = param.param.codec;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(RecordOutput, WithoutSoundTheFileHasOnlyAPicture) {
    TempFolder temp;
    RecordOutput output(options(temp, "mpeg2", false));
    ASSERT_TRUE(output.start(smallMode));
    ASSERT_TRUE(output.startRecording());
    test::FrameGenerator generator(640, 360, smallMode.rate);
    OutputSink sink{output};
    generator.run(sink, 5);
    output.stopRecording();
    const auto info = test::probe(output.status().file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get("streams").size(), 1u);
    EXPECT_EQ(test::streamOfKind(*info, "video").getString("codec_name", ""), "mpeg2video");
}

TEST(RecordOutput, AFullDiskEndsTheRecordingButNotTheOutput) {
    TempFolder temp;
    RecordOutput output(options(temp, "utvideo", false));
    const VideoMode tiny = customVideoMode(32, 18, {25, 1});
    std::atomic<std::uint64_t> space{std::uint64_t(900) << 20};
    output.setFreeSpaceQuery([&](const std::filesystem::path&) -> std::optional<std::uint64_t> { return space.load(); });
    ASSERT_TRUE(output.start(tiny));
    ASSERT_TRUE(output.startRecording());
    test::FrameGenerator generator(32, 18, tiny.rate);
    // Paced like a render loop; a picture lost to a full ring only delays the check.
    for (int i = 0; i < 3000 && output.status().recording == 1; ++i) {
        output.sendVideo(generator.frame(std::uint64_t(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    OutputStatus s = output.status();
    EXPECT_EQ(s.recording, 0);
    EXPECT_EQ(s.state, OutputRunning);
    EXPECT_EQ(s.message, "stopped: the disk is full");
    EXPECT_TRUE(output.isIdle());
    const std::string full = s.file;
    ASSERT_TRUE(test::probe(full)) << "closed with its trailer";

    // Room again: the next recording replaces the failed one.
    space = std::uint64_t(8) << 30;
    std::string error;
    ASSERT_TRUE(output.startRecording(&error)) << error;
    s = output.status();
    EXPECT_EQ(s.recording, 1);
    EXPECT_EQ(s.message, "");
    EXPECT_NE(s.file, full);
    output.stopRecording();
}

TEST(RecordOutput, AFolderThatCannotBeMadeIsReportedAndTheOutputKeepsRunning) {
    TempFolder temp;
    std::ofstream(temp.path() / "file") << "x";
    auto o = options(temp, "utvideo");
    o.folder = (temp.path() / "file" / "recordings").string();
    RecordOutput output(o);
    ASSERT_TRUE(output.start(smallMode));
    std::string error;
    EXPECT_FALSE(output.startRecording(&error));
    EXPECT_EQ(error.rfind("folder " + o.folder + ": ", 0), 0u) << error;
    EXPECT_EQ(output.status().message, error);
    EXPECT_EQ(output.status().state, OutputRunning);
    EXPECT_EQ(output.status().recording, 0);
}

TEST(RecordOutput, DestroyingARecordingOutputFinishesItsFile) {
    TempFolder temp;
    std::string file;
    {
        RecordOutput output(options(temp, "h264"));
        ASSERT_TRUE(output.start(smallMode));
        ASSERT_TRUE(output.startRecording());
        test::FrameGenerator generator(640, 360, smallMode.rate);
        OutputSink sink{output};
        generator.run(sink, 10);
        file = output.status().file;
    }
    const auto info = test::probe(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(test::streamOfKind(*info, "video").getString("codec_name", ""), "h264");
}

TEST(RecordOutput, PicturesWithoutARecordingAreIgnored) {
    TempFolder temp;
    RecordOutput output(options(temp, "utvideo"));
    ASSERT_TRUE(output.start(smallMode));
    test::FrameGenerator generator(640, 360, smallMode.rate);
    OutputSink sink{output};
    generator.run(sink, 3, 0, 0);
    EXPECT_EQ(output.status().framesOut, 0);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

} // namespace
} // namespace qn::scanout
