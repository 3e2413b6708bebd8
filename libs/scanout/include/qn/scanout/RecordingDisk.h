#pragma once

// A recording's files on disk, written through FFmpeg's I/O layer, with space
// held back on their volume: when a write finds the disk full, that space is
// given up so that the file in hand still gets its index (trailer) and stays
// playable, and the recording learns that the disk is full.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

struct AVIOContext;

namespace qn::scanout {

namespace platform {
class OutputFile;
class SpaceReserve;
} // namespace platform

// Bytes to hold back for finishing a file whose index lists `indexFrames`
// pictures: the index (generously per picture, sound included), the I/O
// buffer, and the packets still on their way to the file (two pictures, at
// least of raw size).
std::uint64_t recordingReserveBytes(std::int32_t width, std::int32_t height, std::int64_t indexFrames,
                                    std::int64_t largestPacket);

class RecordingDisk {
public:
    static constexpr int bufferBytes = 256 * 1024;

    RecordingDisk();
    ~RecordingDisk();
    RecordingDisk(const RecordingDisk&) = delete;
    RecordingDisk& operator=(const RecordingDisk&) = delete;

    // Holds `bytes` back in `folder`; false with the error when the volume
    // cannot give them.
    bool makeReserve(const std::filesystem::path& folder, const std::string& baseName, std::uint64_t bytes,
                     std::string& error);
    // False when the volume has no room for the larger reserve: the disk is
    // full (and `full` says so from then on).
    bool growReserve(std::uint64_t bytes);
    // Gives the reserve back, at the end of the recording.
    void releaseReserve();

    // Opens a file for the muxer (one at a time); null with the error.
    AVIOContext* openFile(const std::filesystem::path& path, std::string& error);
    // Flushes and closes what openFile gave; 0 or FFmpeg's error code.
    int closeFile(AVIOContext*& io);

    // A write or the reserve found the disk full.
    bool full() const { return full_.load(); }

private:
    struct File;

    std::unique_ptr<platform::SpaceReserve> reserve_;
    std::unique_ptr<File> file_;
    std::atomic<bool> full_{false};
};

} // namespace qn::scanout
