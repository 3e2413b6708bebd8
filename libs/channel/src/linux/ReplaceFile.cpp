#include "ReplaceFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace qn::channel {

namespace {

std::atomic<unsigned long> nextSave{1};

bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

ReplaceResult replaceFileContent(int folderFd, const std::string& name, std::string_view bytes) {
    const std::string temporary =
        name + "." + std::to_string(::getpid()) + "-" + std::to_string(nextSave.fetch_add(1)) + ".saving";
    // O_EXCL: never write through a link or into a file someone else made.
    const int fd = ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return ReplaceResult::writeFailed;
    const bool written = writeAll(fd, bytes);
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return ReplaceResult::writeFailed;
    }
    if (::renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) != 0) {
        ::unlinkat(folderFd, temporary.c_str(), 0);
        return ReplaceResult::replaceFailed;
    }
    return ReplaceResult::replaced;
}

} // namespace qn::channel
