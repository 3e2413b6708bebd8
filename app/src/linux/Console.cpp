// Signals stand in for console control events: the handler only writes the
// signal number to a pipe; a watcher thread does the real work, where
// locks and callbacks are allowed.
#include "lumoranative/DesktopShell.h"

#include <qn/web/Log.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace lumoranative {
namespace {

struct ConsoleState {
    std::mutex mutex;
    std::function<void()> quit;
    bool eventCreated = false;
    bool shutdownSignalled = false;
    std::condition_variable shutdown;
    bool handlersInstalled = false;
};

ConsoleState& state() {
    static auto* s = new ConsoleState; // outlives every thread that may still signal
    return *s;
}

int wakePipe[2] = {-1, -1};

void onSignal(int signalNumber) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] auto written = ::write(wakePipe[1], &byte, 1);
    errno = saved;
}

void watchSignals() {
    for (;;) {
        unsigned char byte = 0;
        const auto got = ::read(wakePipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        const int signalNumber = byte;
        consoleCtrlHandler(signalNumber);
        if (signalNumber == SIGTERM || signalNumber == SIGHUP) {
            bool done = false;
            {
                std::lock_guard lock(state().mutex);
                done = state().shutdownSignalled;
            }
            // As the system would after a closed console: the program had its
            // time to stop in order.
            if (!done) {
                qn::logError("Shutdown did not finish within {} ms of signal {}, ending", shutdownWaitMs,
                             signalNumber);
                ::_exit(128 + signalNumber);
            }
        }
    }
}

void reopenIfClosed(int fd, int flags, bool tryTerminal) {
    if (::fcntl(fd, F_GETFD) != -1) return;
    int opened = tryTerminal ? ::open("/dev/tty", flags | O_CLOEXEC) : -1;
    if (opened < 0) opened = ::open("/dev/null", flags | O_CLOEXEC);
    if (opened < 0) return;
    if (opened != fd) {
        ::dup2(opened, fd); // dup2 clears close-on-exec on the copy
        ::close(opened);
    } else {
        ::fcntl(fd, F_SETFD, 0);
    }
}

} // namespace

void setUpConsole(bool allowOwnConsole) {
    (void)allowOwnConsole; // no terminal window can be made for us here
    reopenIfClosed(STDIN_FILENO, O_RDONLY, false);
    reopenIfClosed(STDOUT_FILENO, O_WRONLY, true);
    reopenIfClosed(STDERR_FILENO, O_WRONLY, true);
}

void setQuitHandler(std::function<void()> quit) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.quit = std::move(quit);
    s.eventCreated = true;
    if (s.handlersInstalled) return;
    if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
        qn::logError("Could not install the signal handlers: {}", std::strerror(errno));
        return;
    }
    ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
    std::thread(watchSignals).detach();
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    s.handlersInstalled = true;
}

bool consoleCtrlHandler(int signalNumber) {
    auto& s = state();
    const bool waits = signalNumber == SIGTERM || signalNumber == SIGHUP;
    if (!waits && signalNumber != SIGINT && signalNumber != SIGQUIT) return false;
    std::function<void()> quit;
    {
        std::lock_guard lock(s.mutex);
        quit = s.quit;
    }
    if (quit) quit();
    if (waits) {
        std::unique_lock lock(s.mutex);
        if (s.eventCreated)
            s.shutdown.wait_for(lock, std::chrono::milliseconds(shutdownWaitMs),
                                [&] { return s.shutdownSignalled; });
    }
    return true;
}

void signalShutdownComplete() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.eventCreated) return;
    s.shutdownSignalled = true;
    s.shutdown.notify_all();
}

} // namespace lumoranative
