// One process per instance name: an flock on a lock file in the user's
// runtime folder; a second start talks to the first over a Unix-domain
// socket beside it, and only to a process of the same user.
#include "lumoranative/SingleInstance.h"

#include "lumoranative/CommandLine.h"

#include <qn/web/Log.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lumoranative {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t maxPathBytes = 64 * 1024;
constexpr int listenerReadTimeoutMs = 2000;

std::mutex lockMutex;
int lockFd = -1;
std::string lockedName;

// A folder only we may enter: ours, a folder, no rights for group or others.
bool privateFolder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint32_t getU32(const unsigned char* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

void setTimeouts(int fd, int timeoutMs) {
    timeval tv{};
    tv.tv_sec = timeoutMs / 1000;
    tv.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sameUser(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    return cred.uid == ::geteuid();
}

bool readAll(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const auto got = ::recv(fd, p, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool fillAddress(const fs::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.empty() || text.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// A connection to the running instance, or -1.
int connectTo(const std::string& instanceName) {
    sockaddr_un address{};
    if (!fillAddress(instanceSocketPath(instanceName), address)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || !sameUser(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the message and waits for the one-byte answer.
bool ask(int fd, const std::string& message, int timeoutMs) {
    setTimeouts(fd, timeoutMs);
    unsigned char answer = 0;
    const bool ok = writeAll(fd, message) && readAll(fd, &answer, 1) && answer == 1;
    ::close(fd);
    return ok;
}

} // namespace

std::string instanceNameFor(const std::string& instance) {
    return instance.empty() ? std::string(baseInstanceName) : std::string(baseInstanceName) + "." + instance;
}

fs::path dataFolderFor(const fs::path& baseFolder, const std::string& instance) {
    return instance.empty() ? baseFolder : baseFolder / "instances" / instance;
}

fs::path dataFolder() { return baseDataFolder(); }

fs::path instanceRuntimeFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && privateFolder(xdg)) return xdg;
    const fs::path own = fs::path("/tmp") / ("lumoranative-" + std::to_string(::geteuid()));
    if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // Someone else's folder of that name (or a link) is never used.
    return privateFolder(own) ? own : fs::path();
}

fs::path instanceSocketPath(const std::string& instanceName) {
    const fs::path folder = instanceRuntimeFolder();
    return folder.empty() ? fs::path() : folder / (instanceName + ".sock");
}

bool acquireSingleInstance(const std::string& instanceName) {
    std::lock_guard lock(lockMutex);
    lockedName = instanceName;
    if (lockFd >= 0) return true;
    const fs::path folder = instanceRuntimeFolder();
    if (folder.empty()) {
        qn::logError("Single instance: no private runtime folder for the lock");
        return false;
    }
    const fs::path path = folder / (instanceName + ".lock");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        qn::logError("Single instance: cannot open {}: {}", path.string(), std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lockFd = fd;
    return true;
}

void releaseSingleInstance() {
    std::lock_guard lock(lockMutex);
    if (lockFd < 0) return;
    ::close(lockFd);
    lockFd = -1;
}

std::string currentInstanceName() {
    std::lock_guard lock(lockMutex);
    return lockedName;
}

bool activateRunningInstance(const std::string& instanceName) {
    const int fd = connectTo(instanceName);
    if (fd < 0) return false;
    std::string message;
    putU32(message, activateMessage);
    return ask(fd, message, 2000);
}

bool handOverFile(const std::string& instanceName, const std::string& path, int timeoutMs) {
    int fd = -1;
    for (int look = 0; look < 40 && fd < 0; ++look) {
        fd = connectTo(instanceName);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (fd < 0) return false;
    std::string message;
    putU32(message, copyDataMessage);
    putU32(message, handOverTag);
    putU32(message, static_cast<std::uint32_t>(path.size()));
    message += path;
    return ask(fd, message, timeoutMs);
}

struct InstanceListener::State {
    Handlers handlers;
    fs::path path;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    ino_t inode = 0;
    std::thread thread;

    // One message; the answer byte, or none to close without one.
    void serve(int fd) {
        if (!sameUser(fd)) {
            qn::logWarn("Single instance: refused a connection of another user");
            return;
        }
        setTimeouts(fd, listenerReadTimeoutMs);
        unsigned char head[4];
        if (!readAll(fd, head, 4)) return;
        const std::uint32_t kind = getU32(head);
        char answer = 0;
        if (kind == activateMessage) {
            if (handlers.activate) handlers.activate();
            answer = 1;
        } else if (kind == copyDataMessage) {
            unsigned char fields[8];
            if (!readAll(fd, fields, 8)) return;
            const std::uint32_t tag = getU32(fields);
            const std::uint32_t size = getU32(fields + 4);
            if (size > maxPathBytes) {
                answer = 0;
            } else {
                std::string received(size, '\0');
                if (size > 0 && !readAll(fd, received.data(), size)) return;
                if (handlers.openFile && tag == handOverTag && size != 0) {
                    handlers.openFile(std::move(received));
                    answer = 1;
                }
            }
        }
        writeAll(fd, std::string(1, answer));
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
    }
};

std::unique_ptr<InstanceListener> InstanceListener::start(const std::string& instanceName, Handlers handlers,
                                                          std::string* error) {
    auto state = std::make_shared<State>();
    state->handlers = std::move(handlers);
    state->path = instanceSocketPath(instanceName);
    const auto fail = [&](std::string why) -> std::unique_ptr<InstanceListener> {
        if (error) *error = std::move(why);
        if (state->listenFd >= 0) ::close(state->listenFd);
        for (int fd : state->wake)
            if (fd >= 0) ::close(fd);
        return nullptr;
    };
    sockaddr_un address{};
    if (!fillAddress(state->path, address)) return fail("no usable path for the hand-over socket");
    state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listenFd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    // Whoever holds the lock owns the name: a socket left by a process that
    // ended is replaced.
    ::unlink(state->path.c_str());
    const mode_t before = ::umask(0177);
    const int bound = ::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(before);
    if (bound != 0) return fail(std::string("bind ") + state->path.string() + ": " + std::strerror(errno));
    if (::listen(state->listenFd, 8) != 0) return fail(std::string("listen: ") + std::strerror(errno));
    struct stat st {};
    if (::stat(state->path.c_str(), &st) == 0) state->inode = st.st_ino;
    if (::pipe2(state->wake, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
    state->thread = std::thread([s = state.get()] { s->run(); });
    return std::unique_ptr<InstanceListener>(new InstanceListener(std::move(state)));
}

InstanceListener::InstanceListener(std::shared_ptr<State> state) : state_(std::move(state)) {}

InstanceListener::~InstanceListener() {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(state_->wake[1], &byte, 1);
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->listenFd);
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
    // Only our own socket goes: a newer instance may have taken the name.
    struct stat st {};
    if (::stat(state_->path.c_str(), &st) == 0 && st.st_ino == state_->inode) ::unlink(state_->path.c_str());
}

} // namespace lumoranative
