// Recordings on a disk that fills: the file in hand is finished with its
// index and the recording says why it stopped.

#include <qn/scanout/RecordingPipeline.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "RecordingChecks.h"

namespace qn::scanout {
namespace {

constexpr std::uint64_t diskBytes = 2 * 1024 * 1024;
constexpr std::uint64_t ampleBytes = std::uint64_t(8) << 30;

RecordOutputOptions options(const std::filesystem::path& folder, const std::string& codec, bool audio = true) {
    RecordOutputOptions o;
    o.name = "Studio 1";
    o.folder = folder.string();
    o.codec = codec;
    o.audio = audio;
    return o;
}

// Pictures with changing noise, so that no codec squeezes them to nothing.
class NoisyFrames {
public:
    NoisyFrames(int width, int height) : width_(width), height_(height), pixels_(std::size_t(width) * height * 4) {}
    FrameView frame(std::uint64_t number) {
        for (std::size_t i = 0; i < pixels_.size(); ++i) {
            seed_ = seed_ * 1664525u + 1013904223u;
            pixels_[i] = (i % 4 == 3) ? 255 : std::uint8_t(seed_ >> 24);
        }
        FrameView view;
        view.format = PixelFormat::BGRA;
        view.width = width_;
        view.height = height_;
        view.data = pixels_.data();
        view.size = pixels_.size();
        view.stride = std::size_t(width_) * 4;
        view.frameNumber = number;
        return view;
    }

private:
    int width_, height_;
    std::vector<std::uint8_t> pixels_;
    std::uint32_t seed_ = 1;
};

// Feeds pictures and sound (waiting a bounded time for ring slots) until the
// recording ends by itself or `limit` pictures were handed over.
int feedUntilItStops(Recording& recording, int width, int height, FrameRate rate, int limit) {
    NoisyFrames pictures(width, height);
    test::FrameGenerator sound(width, height, rate);
    int handed = 0;
    for (int i = 0; i < limit && recording.running(); ++i) {
        for (int wait = 0; wait < 2000 && recording.running() && recording.freeSlots() == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (recording.pushVideo(pictures.frame(std::uint64_t(i)))) ++handed;
        recording.pushAudio(sound.audio(i));
    }
    for (int wait = 0; wait < 5000 && recording.running(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return handed;
}

// Every stored picture decodes: nothing of the file is missing behind its index.
void expectPlayable(const std::filesystem::path& file, const Recording& recording, int width, int height) {
    const auto info = test::probe(file);
    ASSERT_TRUE(info) << "ffprobe reads " << file;
    const auto packets = test::packetPts(file, "v");
    EXPECT_EQ(std::int64_t(packets.size()), recording.framesOut());
    const std::string rgba = test::decodeRaw(file, "v", "rgba");
    EXPECT_EQ(rgba.size(), std::size_t(recording.framesOut()) * std::size_t(width) * std::size_t(height) * 4);
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files.push_back(e.path());
    return files;
}

// Only the recording is left, and the volume has its space back.
void expectReserveGivenBack(const test::SmallDisk& disk, const std::filesystem::path& file) {
    EXPECT_EQ(filesIn(disk.path()), std::vector<std::filesystem::path>{file});
    const std::uint64_t used = std::filesystem::file_size(file);
    EXPECT_GE(disk.available() + 64 * 1024, diskBytes - used) << "the reserve is still held";
}

class FillingDisk : public testing::TestWithParam<test::RowExpectation> {};

// The free-space figure says there is room; the disk itself fills first.
TEST_P(FillingDisk, AWriteThatFindsTheDiskFullStillLeavesAPlayableFile) {
    const auto& row = GetParam();
    test::SmallDisk disk(diskBytes);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const int width = 160, height = 90;
    const FrameRate rate{25, 1};
    Recording recording(options(disk.path(), row.codec), customVideoMode(width, height, rate),
                        *findRecordingCodec(row.codec));
    recording.setFreeSpaceQuery([](const std::filesystem::path&) { return std::optional<std::uint64_t>(ampleBytes); });
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    const int handed = feedUntilItStops(recording, width, height, rate, 5000);
    EXPECT_FALSE(recording.running()) << "the disk never filled";
    recording.stop();
    EXPECT_EQ(recording.message(), "stopped: the disk is full");
    EXPECT_GT(recording.framesOut(), 0);
    EXPECT_LT(recording.framesOut(), handed + 1);
    const std::filesystem::path file = recording.file();
    expectReserveGivenBack(disk, file);
    expectPlayable(file, recording, width, height);
}

INSTANTIATE_TEST_SUITE_P(EveryCodec, FillingDisk, testing::ValuesIn(test::rowExpectations), [](const auto& param) {
    std::string name = param.param.codec;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
});

// Without a seam the volume's own figure is far below the limit: the first
// check ends the recording before the disk is full.
TEST(FillingDiskRule, OnASmallVolumeTheFirstFreeSpaceCheckStopsTheRecording) {
    test::SmallDisk disk(diskBytes);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    const int width = 64, height = 36;
    const FrameRate rate{25, 1};
    Recording recording(options(disk.path(), "utvideo", false), customVideoMode(width, height, rate),
                        *findRecordingCodec("utvideo"));
    std::string error;
    ASSERT_TRUE(recording.open(error)) << error;
    test::FrameGenerator generator(width, height, rate);
    for (int i = 0; i < 1000 && recording.running(); ++i) {
        for (int wait = 0; wait < 2000 && recording.running() && recording.freeSlots() == 0; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        recording.pushVideo(generator.frame(std::uint64_t(i)));
    }
    for (int wait = 0; wait < 5000 && recording.running(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    recording.stop();
    EXPECT_EQ(recording.message(), "stopped: the disk is full");
    EXPECT_EQ(recording.framesOut(), Recording::diskCheckSlots);
    expectReserveGivenBack(disk, recording.file());
    expectPlayable(recording.file(), recording, width, height);
}

// A volume that cannot even hold the reserve refuses the recording at once.
TEST(FillingDiskRule, NoRoomForTheReserveRefusesToStart) {
    test::SmallDisk disk(256 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    Recording recording(options(disk.path(), "prores"), customVideoMode(1920, 1080, {25, 1}),
                        *findRecordingCodec("prores"));
    std::string error;
    EXPECT_FALSE(recording.open(error));
    EXPECT_EQ(error, disk.path().string() + ": No space left on device");
    recording.close();
    EXPECT_TRUE(filesIn(disk.path()).empty());
    EXPECT_GE(disk.available() + 64 * 1024, std::uint64_t(256 * 1024));
}

} // namespace
} // namespace qn::scanout
