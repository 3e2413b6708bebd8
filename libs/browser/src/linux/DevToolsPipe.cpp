#include "DevToolsPipe.h"

#include "qn/browser/EngineProcesses.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace qn::browser {

struct DevToolsPipe::Core {
    EventFn onEvent;
    ExitFn onExit;
    int writeFd = -1; // our end of the engine's descriptor 3
    int readFd = -1;  // our end of the engine's descriptor 4
    pid_t pid = -1;
    std::thread reader;

    std::mutex mutex; // guards the members below and the writes
    int nextId = 1;
    std::map<int, ResultFn> pending;
    bool ended = false;

    std::atomic<std::int64_t> killAtNs{0}; // steady-clock deadline, 0 = none
    std::atomic<bool> stopRequested{false};

    void readLoop();
    void endProcess();
    int send(std::string_view method, Json params, const std::string& sessionId, ResultFn onResult);
    void acknowledgeScreencast(const Json& message);
};

namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps our descriptors away from 3 and 4 so that the child's dup2 never
// lands on one of them.
int highFd(int fd) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return high;
}

// The engines started here, from their start until they are reaped. Never
// destroyed: a reader that outlives main still takes its engine out.
struct Engines {
    std::mutex mutex;
    std::set<pid_t> pids;
};

Engines& engines() {
    static Engines* all = new Engines;
    return *all;
}

void noteEngine(pid_t pid, bool running) {
    Engines& all = engines();
    std::lock_guard lock(all.mutex);
    if (running) {
        all.pids.insert(pid);
    } else {
        all.pids.erase(pid);
    }
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

bool isEngineProcess(pid_t pid) {
    Engines& all = engines();
    std::lock_guard lock(all.mutex);
    return all.pids.count(pid) > 0;
}

DevToolsPipe::DevToolsPipe(EventFn onEvent, ExitFn onExit) : core_(std::make_shared<Core>()) {
    core_->onEvent = std::move(onEvent);
    core_->onExit = std::move(onExit);
}

DevToolsPipe::~DevToolsPipe() {
    auto core = core_;
    {
        std::lock_guard lock(core->mutex);
        core->onEvent = nullptr;
        core->onExit = nullptr;
    }
    core->stopRequested = true;
    {
        // Under the mutex: the reader marks the engine ended before it reaps
        // it, so a group not yet marked is still ours to kill.
        std::lock_guard lock(core->mutex);
        if (core->pid > 0 && !core->ended) {
            kill(-core->pid, SIGKILL);
        }
    }
    if (core->reader.joinable()) {
        if (core->reader.get_id() == std::this_thread::get_id()) {
            core->reader.detach(); // the last owner let go inside a callback
        } else {
            core->reader.join();
        }
    }
}

bool DevToolsPipe::start(const Launch& launch, std::string* error) {
    auto& c = *core_;
    int toEngine[2];
    int fromEngine[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toEngine) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fromEngine) != 0) {
        *error = std::string("socketpair: ") + std::strerror(errno);
        close(toEngine[0]);
        close(toEngine[1]);
        return false;
    }
    for (int* fd : {&toEngine[0], &toEngine[1], &fromEngine[0], &fromEngine[1]}) {
        *fd = highFd(*fd);
    }
    c.writeFd = toEngine[0];
    c.readFd = fromEngine[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string logPath = launch.logPath.empty() ? "/dev/null" : launch.logPath;
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, toEngine[1], 3);
    posix_spawn_file_actions_adddup2(&actions, fromEngine[1], 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that a forced end takes its children too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<std::string> argStore;
    argStore.push_back(launch.program);
    argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        for (const auto& kv : launch.env) {
            if (entry.rfind(kv.first + "=", 0) == 0) {
                replaced = true;
            }
        }
        if (!replaced) {
            envStore.push_back(std::move(entry));
        }
    }
    for (const auto& kv : launch.env) {
        envStore.push_back(kv.first + "=" + kv.second);
    }
    std::vector<char*> envp;
    for (auto& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(toEngine[1]);
    close(fromEngine[1]);
    if (rc != 0) {
        *error = "cannot start " + launch.program + ": " + std::strerror(rc);
        close(c.writeFd);
        close(c.readFd);
        c.writeFd = c.readFd = -1;
        return false;
    }
    c.pid = pid;
    noteEngine(pid, true);
    auto core = core_;
    c.reader = std::thread([core] { core->readLoop(); });
    return true;
}

int DevToolsPipe::call(std::string_view method, Json params, const std::string& sessionId, ResultFn onResult) {
    return core_->send(method, std::move(params), sessionId, std::move(onResult));
}

int DevToolsPipe::Core::send(std::string_view method, Json params, const std::string& sessionId, ResultFn onResult) {
    std::lock_guard lock(mutex);
    if (ended || writeFd < 0) {
        return 0;
    }
    int id = nextId++;
    Json message = Json::object();
    message["id"] = id;
    message["method"] = std::string(method);
    message["params"] = params.isObject() ? std::move(params) : Json::object();
    if (!sessionId.empty()) {
        message["sessionId"] = sessionId;
    }
    std::string text = message.dump();
    text.push_back('\0');
    if (!writeAll(writeFd, text.data(), text.size())) {
        return 0;
    }
    if (onResult) {
        pending.emplace(id, std::move(onResult));
    }
    return id;
}

void DevToolsPipe::Core::acknowledgeScreencast(const Json& message) {
    const Json& frameSession = message.get("params").get("sessionId");
    if (!frameSession.isInteger()) {
        return;
    }
    send("Page.screencastFrameAck", Json{{"sessionId", frameSession}}, message.getString("sessionId", ""), nullptr);
}

void DevToolsPipe::closeBrowser(int graceMs) {
    auto& c = *core_;
    if (c.pid <= 0) {
        return;
    }
    c.killAtNs = steadyNs() + std::int64_t(graceMs) * 1'000'000;
    call("Browser.close", Json::object(), "", nullptr);
}

pid_t DevToolsPipe::pid() const { return core_->pid; }

void DevToolsPipe::Core::readLoop() {
    std::string buffer;
    std::size_t scanned = 0;
    std::vector<char> chunk(1 << 20);
    bool open = true;
    while (open) {
        pollfd p{readFd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) {
            break;
        }
        std::int64_t killAt = killAtNs.load();
        if (killAt != 0 && steadyNs() > killAt) {
            kill(-pid, SIGKILL);
            killAtNs = 0;
        }
        if (r <= 0) {
            continue;
        }
        ssize_t n = read(readFd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        for (;;) {
            std::size_t end = buffer.find('\0', scanned);
            if (end == std::string::npos) {
                scanned = buffer.size();
                break;
            }
            auto message = Json::parse(std::string_view(buffer.data(), end));
            buffer.erase(0, end + 1);
            scanned = 0;
            if (!message || !message->isObject()) {
                continue;
            }
            if (message->has("id")) {
                int id = static_cast<int>(message->getInt("id", 0));
                ResultFn fn;
                {
                    std::lock_guard lock(mutex);
                    auto it = pending.find(id);
                    if (it != pending.end()) {
                        fn = std::move(it->second);
                        pending.erase(it);
                    }
                }
                if (fn) {
                    fn(*message);
                }
            } else {
                if (message->getString("method", "") == "Page.screencastFrame") {
                    acknowledgeScreencast(*message);
                }
                EventFn fn;
                {
                    std::lock_guard lock(mutex);
                    fn = onEvent;
                }
                if (fn) {
                    fn(std::move(*message));
                }
            }
        }
    }
    endProcess();
}

void DevToolsPipe::Core::endProcess() {
    std::map<int, ResultFn> open;
    {
        std::lock_guard lock(mutex);
        ended = true;
        open.swap(pending);
    }
    // The engine closed its end: it is ending. Give it a moment, then force.
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 60 && !reaped; ++i) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) {
            reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!reaped) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    noteEngine(pid, false);
    // Children of the engine (renderers, zygotes) end with it.
    kill(-pid, SIGKILL);
    close(writeFd);
    close(readFd);
    Json failure = Json::object();
    failure["error"] = Json{{"message", "the browser engine ended"}};
    for (auto& [id, fn] : open) {
        if (fn) {
            fn(failure);
        }
    }
    ExitFn fn;
    {
        std::lock_guard lock(mutex);
        fn = onExit;
    }
    if (fn) {
        fn(status);
    }
}

} // namespace qn::browser
