#include <qn/scanout/HapWriter.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "RecordingChecks.h"
#include "TestTools.h"

namespace qn::scanout {
namespace {

using test::TempFolder;

// Solid BGRA picture.
std::vector<std::uint8_t> solid(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                                std::uint8_t a) {
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = b;
        pixels[i + 1] = g;
        pixels[i + 2] = r;
        pixels[i + 3] = a;
    }
    return pixels;
}

bool writeClip(const std::string& path, int width, int height, double fps, bool alpha, int frames,
               const std::vector<std::uint8_t>& pixels, std::string* error) {
    std::unique_ptr<HapWriter> writer;
    if (!openHapWriter(writer, path, width, height, fps, alpha, error)) return false;
    for (int i = 0; i < frames; ++i)
        if (!writeHapFrame(writer, pixels.data(), std::size_t(width) * 4, error)) return false;
    return finishHapWriter(writer, error) && !writer;
}

TEST(HapWriter, FfmpegHasHap) { EXPECT_TRUE(hapAvailable()); }

TEST(HapWriter, WritesHapAlphaWithRgbaPixelsAtFiftyWhenNoRateIsGiven) {
    TempFolder temp;
    const auto path = (temp.path() / "clip.mov").string();
    std::string error;
    ASSERT_TRUE(writeClip(path, 64, 32, 0, true, 10, solid(64, 32, 255, 0, 0, 255), &error)) << error;

    const auto info = test::probe(path);
    ASSERT_TRUE(info);
    const auto& video = info->get("streams").at(0);
    EXPECT_EQ(video.getString("codec_name", ""), "hap");
    EXPECT_EQ(video.getString("codec_tag_string", ""), "Hap5");
    EXPECT_EQ(video.getInt("width", 0), 64);
    EXPECT_EQ(video.getInt("height", 0), 32);
    EXPECT_EQ(video.getString("avg_frame_rate", ""), "50/1");
    EXPECT_EQ(video.getString("nb_read_packets", ""), "10");
    EXPECT_EQ(info->get("format").getString("format_name", "").rfind("mov", 0), 0u);

    // Pure blue BGRA comes back as pure blue RGBA: red and blue were swapped.
    const std::string rgba = test::decodeRaw(path, "v", "rgba", {"-frames:v", "1"});
    ASSERT_EQ(rgba.size(), 64u * 32 * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        ASSERT_EQ(std::uint8_t(rgba[i]), 0) << i;
        ASSERT_EQ(std::uint8_t(rgba[i + 1]), 0) << i;
        ASSERT_EQ(std::uint8_t(rgba[i + 2]), 255) << i;
        ASSERT_EQ(std::uint8_t(rgba[i + 3]), 255) << i;
    }

    const auto probed = probeVideoFile(path, &error);
    ASSERT_TRUE(probed) << error;
    EXPECT_EQ(probed->codec, "hap");
    EXPECT_EQ(probed->width, 64);
    EXPECT_EQ(probed->height, 32);
    EXPECT_DOUBLE_EQ(probed->fps, 50.0);
    EXPECT_NEAR(probed->duration, 0.2, 0.03);
    EXPECT_TRUE(probed->alpha);
}

TEST(HapWriter, OpaqueHapKeepsAnNtscRateExact) {
    TempFolder temp;
    const auto path = (temp.path() / "clip.mov").string();
    std::string error;
    ASSERT_TRUE(writeClip(path, 32, 16, 30000.0 / 1001.0, false, 3, solid(32, 16, 0, 255, 0, 255), &error))
        << error;
    const auto info = test::probe(path);
    ASSERT_TRUE(info);
    const auto& video = info->get("streams").at(0);
    EXPECT_EQ(video.getString("codec_tag_string", ""), "Hap1");
    EXPECT_EQ(video.getString("avg_frame_rate", ""), "30000/1001");
    const auto probed = probeVideoFile(path, &error);
    ASSERT_TRUE(probed) << error;
    EXPECT_NEAR(probed->fps, 29.97, 0.001);
}

TEST(HapWriter, RefusesSizesOutsideStepsOfFour) {
    TempFolder temp;
    std::unique_ptr<HapWriter> writer;
    std::string error;
    EXPECT_FALSE(openHapWriter(writer, (temp.path() / "a.mov").string(), 1918, 1080, 25, false, &error));
    EXPECT_EQ(error, "HAP needs a size in steps of 4 pixels");
    EXPECT_FALSE(writer);
    EXPECT_FALSE(openHapWriter(writer, (temp.path() / "b.mov").string(), 64, 30, 25, false, nullptr));
    EXPECT_FALSE(writer);
}

TEST(HapWriter, ReportsAFileThatCannotBeWritten) {
    TempFolder temp;
    std::unique_ptr<HapWriter> writer;
    std::string error;
    const auto path = (temp.path() / "missing" / "clip.mov").string();
    EXPECT_FALSE(openHapWriter(writer, path, 64, 32, 25, false, &error));
    EXPECT_EQ(error.rfind("cannot write " + path + ": ", 0), 0u) << error;
    EXPECT_FALSE(writer);
}

// The cache throws an unfinished copy away; it must never be told that one
// cut short by a full disk was written.
TEST(HapWriter, AFullDiskIsReportedNotTakenForAFinishedCopy) {
    test::SmallDisk disk(2 * 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const int width = 256, height = 256;
    std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
    std::uint32_t seed = 7;
    std::unique_ptr<HapWriter> writer;
    std::string error;
    ASSERT_TRUE(openHapWriter(writer, (disk.path() / "clip.mov").string(), width, height, 25, true, &error)) << error;
    bool wrote = true;
    for (int frame = 0; frame < 2000 && wrote; ++frame) {
        for (auto& byte : pixels) byte = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
        wrote = writeHapFrame(writer, pixels.data(), std::size_t(width) * 4, &error);
    }
    ASSERT_FALSE(wrote) << "the disk never filled";
    EXPECT_EQ(error, "writing: No space left on device");
    std::string finishError;
    EXPECT_FALSE(finishHapWriter(writer, &finishError));
    EXPECT_FALSE(finishError.empty());
    EXPECT_FALSE(writer);
}

TEST(HapWriter, CallsWithoutAWriterFail) {
    std::unique_ptr<HapWriter> writer;
    const auto pixels = solid(4, 4, 0, 0, 0, 0);
    std::string error;
    EXPECT_FALSE(writeHapFrame(writer, pixels.data(), 16, &error));
    EXPECT_FALSE(finishHapWriter(writer, &error));
}

TEST(HapWriter, ProbeErrors) {
    TempFolder temp;
    std::string error;
    EXPECT_FALSE(probeVideoFile((temp.path() / "none.mov").string(), &error));
    EXPECT_EQ(error.rfind("cannot open the file: ", 0), 0u) << error;

    const auto text = temp.path() / "notes.mov";
    std::ofstream(text) << "this is not a video, just some words in a file\n";
    error.clear();
    EXPECT_FALSE(probeVideoFile(text.string(), &error));
    EXPECT_TRUE(error == "not a media file" || error.rfind("cannot open the file: ", 0) == 0) << error;

    const auto sound = temp.path() / "tone.wav";
    ASSERT_EQ(test::runCommand({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=0.2",
                                sound.string()})
                  .exitCode,
              0);
    error.clear();
    EXPECT_FALSE(probeVideoFile(sound.string(), &error));
    EXPECT_EQ(error, "the file has no picture");
}

} // namespace
} // namespace qn::scanout
