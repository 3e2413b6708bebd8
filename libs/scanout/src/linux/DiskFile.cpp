#include "DiskFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::scanout::platform {

bool meansDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

std::string errorText(int error) { return std::strerror(error); }

OutputFile::~OutputFile() { close(); }

int OutputFile::open(const std::filesystem::path& path) {
    close();
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ < 0 ? errno : 0;
}

int OutputFile::write(const std::uint8_t* data, std::size_t size, std::size_t& written) {
    while (written < size) {
        const ssize_t n = ::write(fd_, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += std::size_t(n);
    }
    return 0;
}

std::int64_t OutputFile::seek(std::int64_t offset, int whence) {
    const off_t at = ::lseek(fd_, off_t(offset), whence);
    return at < 0 ? -std::int64_t(errno) : std::int64_t(at);
}

std::int64_t OutputFile::size() {
    struct stat info {};
    return ::fstat(fd_, &info) == 0 ? std::int64_t(info.st_size) : -std::int64_t(errno);
}

int OutputFile::close() {
    if (fd_ < 0) return 0;
    const int r = ::close(fd_);
    fd_ = -1;
    return r == 0 || errno == EINTR ? 0 : errno;
}

SpaceReserve::~SpaceReserve() { release(); }

int SpaceReserve::make(const std::filesystem::path& folder, const std::string& fallbackName) {
    release();
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return 0;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) return errno;
    const auto path = folder / fallbackName;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return errno;
    named_ = path;
    return 0;
}

int SpaceReserve::growTo(std::uint64_t bytes) {
    if (fd_ < 0) return EBADF;
    if (bytes <= bytes_) return 0;
    const int r = ::posix_fallocate(fd_, 0, off_t(bytes));
    if (r == 0) bytes_ = bytes;
    return r;
}

bool SpaceReserve::release() {
    if (fd_ < 0) return false;
    // Emptied first: the blocks go back at once, whatever holds the name.
    (void)::ftruncate(fd_, 0);
    ::close(fd_);
    fd_ = -1;
    bytes_ = 0;
    if (!named_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(named_, ignored);
        named_.clear();
    }
    return true;
}

} // namespace qn::scanout::platform
