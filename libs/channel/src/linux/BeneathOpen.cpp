#include "qn/channel/BeneathOpen.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>
#include <vector>

#include "BeneathWalk.h"
#include "qn/web/Text.h"

namespace qn::channel {

namespace fs = std::filesystem;

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// As the kernel's own limit.
constexpr int kMaxLinks = 40;

std::atomic<bool> kernelBeneathAllowed{true};
// Set once the kernel has no openat2 at all.
std::atomic<bool> kernelBeneathMissing{false};

std::vector<std::string> splitElements(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        std::string_view part = text.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = slash + 1;
    }
    return parts;
}

// The rest of an absolute link target below the root, or none when the
// target does not begin with the root's own path.
std::optional<std::vector<std::string>> belowRoot(const std::string& rootPath, const std::string& target) {
    const std::vector<std::string> root = splitElements(rootPath);
    std::vector<std::string> parts = splitElements(target);
    if (rootPath.empty() || parts.size() < root.size()) return std::nullopt;
    for (std::size_t i = 0; i < root.size(); ++i)
        if (parts[i] != root[i]) return std::nullopt;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(root.size()));
    return parts;
}

std::optional<std::string> readLinkAt(int dirFd, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) >= target.size()) {
        errno = ENAMETOOLONG;
        return std::nullopt;
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// One element at a time: each folder on the way is held open without
// following links, and a link's target is read and walked here, so its
// ".." and absolute forms are judged against the folders actually held.
int walkBeneath(int rootFd, const std::string& rootPath, const std::string& relative, int flags) {
    const std::vector<std::string> start = splitElements(relative);
    std::deque<std::string> todo(start.begin(), start.end());
    std::vector<FileDescriptor> held; // folders below the root, innermost last
    int links = 0;
    const auto current = [&] { return held.empty() ? rootFd : held.back().get(); };

    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == "..") {
            if (held.empty()) {
                errno = EXDEV;
                return -1;
            }
            held.pop_back();
            continue;
        }
        const bool last = todo.empty();
        struct stat st {};
        if (::fstatat(current(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (S_ISLNK(st.st_mode) && !(last && (flags & O_NOFOLLOW))) {
            if (++links > kMaxLinks) {
                errno = ELOOP;
                return -1;
            }
            const auto target = readLinkAt(current(), name);
            if (!target) return -1;
            std::vector<std::string> parts;
            if (!target->empty() && target->front() == '/') {
                auto below = belowRoot(rootPath, *target);
                if (!below) {
                    errno = EXDEV;
                    return -1;
                }
                held.clear();
                parts = std::move(*below);
            } else {
                parts = splitElements(*target);
            }
            todo.insert(todo.begin(), parts.begin(), parts.end());
            continue;
        }
        // O_NOFOLLOW: what was no link when looked at must not be one now.
        if (last) return ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
        const int dir = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) return -1;
        held.emplace_back(dir);
    }
    return ::openat(current(), ".", flags | O_CLOEXEC);
}

int openBeneath(int rootFd, const std::string& rootPath, const std::string& relative, int flags) {
    if (kernelBeneathAllowed.load(std::memory_order_relaxed) && !kernelBeneathMissing.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const char* path = relative.empty() ? "." : relative.c_str();
        const long fd = ::syscall(SYS_openat2, rootFd, path, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        switch (errno) {
        case ENOSYS: kernelBeneathMissing = true; break;
        // Refused by a sandbox's filter or an older kernel's checks; EXDEV
        // also for an absolute link that points into the folder, which the
        // walk accepts; EAGAIN after a rename raced the lookup.
        case EPERM:
        case EINVAL:
        case E2BIG:
        case EXDEV:
        case EAGAIN: break;
        default: return -1;
        }
    }
    return walkBeneath(rootFd, rootPath, relative, flags);
}

} // namespace

void allowKernelBeneath(bool allowed) { kernelBeneathAllowed = allowed; }

BeneathFolder::BeneathFolder(const fs::path& folder)
    : root_(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_) return;
    const auto where = readLinkAt(AT_FDCWD, "/proc/self/fd/" + std::to_string(root_.get()));
    if (where && !where->empty() && where->front() == '/') rootPath_ = *where;
}

FileDescriptor BeneathFolder::open(const fs::path& relative, int flags) const {
    if (!root_) {
        errno = EBADF;
        return {};
    }
    if (flags & O_CREAT) {
        errno = EINVAL;
        return {};
    }
    return FileDescriptor(openBeneath(root_.get(), rootPath_, relative.generic_string(), flags));
}

std::optional<OpenedFile> BeneathFolder::openRegular(const fs::path& relative) const {
    FileDescriptor fd = open(relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

bool BeneathFolder::keepsInside(const fs::path& relative) const {
    if (open(relative, O_PATH)) return true;
    return errno != EXDEV && errno != ELOOP;
}

std::optional<fs::path> BeneathFolder::findCaseBlind(const fs::path& relative) const {
    fs::path found;
    for (const std::string& element : splitElements(relative.generic_string())) {
        FileDescriptor dir = open(found, O_RDONLY | O_DIRECTORY);
        if (!dir) return std::nullopt;
        struct stat st {};
        if (element == ".." || ::fstatat(dir.get(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            found /= element;
            continue;
        }
        DIR* listing = ::fdopendir(dir.get());
        if (!listing) return std::nullopt;
        dir.release();
        const std::string wanted = toLower(element);
        std::optional<std::string> match;
        int matches = 0;
        while (const dirent* entry = ::readdir(listing)) {
            if (toLower(entry->d_name) != wanted) continue;
            ++matches;
            match = entry->d_name;
        }
        ::closedir(listing);
        if (matches != 1) return std::nullopt;
        found /= *match;
    }
    // The whole path once more, so that a link on its way that leads out
    // gives no match either.
    if (!open(found, O_PATH)) return std::nullopt;
    return found;
}

FileDescriptor BeneathFolder::openParent(const fs::path& relative, bool create) const {
    const std::vector<std::string> elements = splitElements(relative.generic_string());
    FileDescriptor dir = open({}, O_PATH | O_DIRECTORY);
    if (!dir || elements.empty()) return dir;
    fs::path prefix;
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        prefix /= elements[i];
        FileDescriptor next = open(prefix, O_PATH | O_DIRECTORY);
        if (!next && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), elements[i].c_str(), 0777) != 0 && errno != EEXIST) return {};
            next = open(prefix, O_PATH | O_DIRECTORY);
        }
        if (!next) return {};
        dir = std::move(next);
    }
    return dir;
}

bool readBytesAt(int fd, std::uint64_t offset, std::uint64_t count, std::string& out) {
    out.resize(static_cast<std::size_t>(count));
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace qn::channel
