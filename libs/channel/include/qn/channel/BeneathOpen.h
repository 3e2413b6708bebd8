#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace qn::channel {

// A file descriptor owned by one object.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    explicit operator bool() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A regular file opened for reading, with its size.
struct OpenedFile {
    FileDescriptor fd;
    std::uint64_t size = 0;
};

// A folder whose files are opened relative to the folder itself, never by
// their path: a symbolic link is followed only while it stays inside, so a
// link swapped in between a check and an open cannot lead out. The folder's
// own links are the user's choice and are followed when it is opened.
// Relative paths may hold ".." only where it stays inside too.
class BeneathFolder {
public:
    explicit BeneathFolder(const std::filesystem::path& folder);

    bool isOpen() const noexcept { return static_cast<bool>(root_); }

    // `relative` opened with the open(2) `flags` (O_CREAT is not allowed);
    // an empty path or "." is the folder itself. On failure errno says why:
    // EXDEV when a link leads out, ELOOP for too many links.
    FileDescriptor open(const std::filesystem::path& relative, int flags) const;

    // A regular file for reading; none for anything else (also a FIFO or a
    // device, which are never opened in a blocking way).
    std::optional<OpenedFile> openRegular(const std::filesystem::path& relative) const;

    // False when a link on the way of `relative` leads out of the folder (or
    // links loop); parts that do not exist count as they are written.
    bool keepsInside(const std::filesystem::path& relative) const;

    // `relative` as named on disk: each element as written when it exists,
    // else the one entry of its folder that matches it case-blind (ASCII).
    // None when an element is missing or ambiguous, or a link leads out.
    std::optional<std::filesystem::path> findCaseBlind(const std::filesystem::path& relative) const;

    // The folder that holds the last element of `relative` (O_PATH), made
    // with its missing parents when `create`. Names within it are then used
    // with the *at calls, so nothing swapped in later moves them elsewhere.
    FileDescriptor openParent(const std::filesystem::path& relative, bool create) const;

private:
    FileDescriptor root_;
    std::string rootPath_; // where the kernel says the folder is, for absolute links into it
};

// Reads `count` bytes at `offset`; false when the file has fewer.
bool readBytesAt(int fd, std::uint64_t offset, std::uint64_t count, std::string& out);

} // namespace qn::channel
