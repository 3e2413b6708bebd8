#pragma once

// Plain files of a recording: the file being written, and space held back on
// its volume so that the file can be finished when the disk fills.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace qn::scanout::platform {

// The system's error numbers that mean the volume (or the user's quota) is full.
bool meansDiskFull(int error);
std::string errorText(int error);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates or empties the file; 0 or the system's error number.
    int open(const std::filesystem::path& path);
    // Writes from data + written until all `size` bytes are out; `written`
    // counts what reached the file, also when it fails (0 or the error number).
    int write(const std::uint8_t* data, std::size_t size, std::size_t& written);
    // The new position, or minus the error number.
    std::int64_t seek(std::int64_t offset, int whence);
    std::int64_t size();
    int close();

private:
    int fd_ = -1;
};

// A file of allocated blocks that nobody reads: an unnamed file in the folder
// where the system has them (nothing is left behind by a crash), else a
// hidden one named `fallbackName`.
class SpaceReserve {
public:
    SpaceReserve() = default;
    ~SpaceReserve();
    SpaceReserve(const SpaceReserve&) = delete;
    SpaceReserve& operator=(const SpaceReserve&) = delete;

    // 0 or the system's error number.
    int make(const std::filesystem::path& folder, const std::string& fallbackName);
    // Allocates up to `bytes` (it never shrinks); 0 or the error number.
    int growTo(std::uint64_t bytes);
    // Gives the space back to the volume; false when none was held.
    bool release();
    bool held() const { return fd_ >= 0; }
    std::uint64_t bytes() const { return bytes_; }

private:
    int fd_ = -1;
    std::filesystem::path named_;
    std::uint64_t bytes_ = 0;
};

} // namespace qn::scanout::platform
