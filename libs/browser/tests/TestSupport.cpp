/*
 * Gives the browser tests a local web server, in-memory picture and sound receivers, a private
 * sound server and a fixture that ties them to real browser sources. SetUp prepares the UI loop
 * and engine options, open() creates a source and waits until it is alive, and TearDown closes the
 * sources before it deletes their data folder. Waiting goes through runUntil(), which keeps Qt
 * events flowing on the calling thread. The page server answers on its own thread, so its pages
 * and hits are shared under a mutex.
 */
#include "TestSupport.h"

#include "qn/browser/Engine.h"
#include "qn/browser/UiThread.h"
#include "qn/web/Log.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qn::browser::test {

using Clock = std::chrono::steady_clock;

PageServer::PageServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname() below reads back which one, so
    // test processes running side by side don't collide.
    addr.sin_port = 0;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd_, 64) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        return;
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and the port is known; after a failed bind there is no
    // thread, which is why the destructor tests joinable().
    thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
    // The thread sees the flag after at most one 50 ms poll, or after the answer in progress
    // including its delay. The socket is closed only after the join, so serve() never polls a
    // closed descriptor.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    close(listenFd_);
}

void PageServer::add(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
}

std::string PageServer::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

int PageServer::hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<Clock::time_point> PageServer::hitTimes(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? std::vector<Clock::time_point>{} : it->second;
}

void PageServer::serve() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) {
            continue;
        }
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            // Connections are answered one after another, so a page with a delay also holds up the
            // requests behind it.
            answer(fd);
            close(fd);
        }
    }
}

void PageServer::answer(int fd) {
    std::string request;
    char buf[4096];
    auto deadline = Clock::now() + std::chrono::seconds(2);
    // Reads up to the blank line that ends the headers. The short polls let the 2 s deadline end a
    // connection that stays silent.
    while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return;
        }
        request.append(buf, static_cast<std::size_t>(n));
    }
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    // When there is no blank at all, sp1 + 1 wraps to 0 and the second search starts at the front;
    // both results are checked only here.
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
        return;
    }
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    // The query is cut off, so "/a.js?v=1" is looked up and counted as "/a.js".
    auto q = path.find('?');
    if (q != std::string::npos) {
        path.resize(q);
    }
    Page page{404, "<html><body>not here</body></html>", "text/html"};
    {
        std::lock_guard lock(mutex_);
        // Counted before the delay and before the lookup, so hits() includes requests still
        // waiting and paths that get the 404.
        hits_[path].push_back(Clock::now());
        auto it = pages_.find(path);
        if (it != pages_.end()) {
            // A copy, so that the delay and the sending below run without the lock and add() may
            // replace the page meanwhile.
            page = it->second;
        }
    }
    if (page.delayMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(page.delayMs));
    }
    // With max-age a cache may reuse the answer for an hour, so loading a page again need not
    // raise its hits().
    std::string head = "HTTP/1.0 " + std::to_string(page.status) + " X\r\nContent-Type: " + page.contentType +
                       "\r\nContent-Length: " + std::to_string(page.body.size()) +
                       "\r\nCache-Control: max-age=3600\r\nConnection: close\r\n\r\n";
    std::string all = head + page.body;
    // MSG_NOSIGNAL turns a connection closed by the browser into an error result; the default
    // SIGPIPE would end the test process.
    send(fd, all.data(), all.size(), MSG_NOSIGNAL);
}

bool MemoryTarget::writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) {
    std::lock_guard lock(mutex_);
    // Copies whole rows with their padding, so bgra must hold stride * height bytes.
    pixels_.assign(bgra, bgra + stride * std::size_t(height));
    width_ = width;
    height_ = height;
    stride_ = stride;
    ++paints_;
    return true;
}

int MemoryTarget::paints() const {
    std::lock_guard lock(mutex_);
    return paints_;
}

std::array<std::uint8_t, 4> MemoryTarget::pixel(int x, int y) const {
    std::lock_guard lock(mutex_);
    if (x < 0 || y < 0 || x >= width_ || y >= height_) {
        return {0, 0, 0, 0};
    }
    // Rows are stride bytes apart, not width * 4: with a stride of 1300, pixel (2, 1) starts at
    // byte 1308.
    const std::uint8_t* p = pixels_.data() + std::size_t(y) * stride_ + std::size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

std::pair<int, int> MemoryTarget::size() const {
    std::lock_guard lock(mutex_);
    return {width_, height_};
}

std::size_t MemoryTarget::bytes() const {
    std::lock_guard lock(mutex_);
    return pixels_.size();
}

std::size_t MemoryTarget::stride() const {
    std::lock_guard lock(mutex_);
    return stride_;
}

void MemorySink::write(const float* const* channels, int channelCount, int frames) {
    std::lock_guard lock(mutex_);
    channels_ = channelCount;
    // Only the first channel is kept, appended across calls, while the channel count is that of
    // the latest call.
    left_.insert(left_.end(), channels[0], channels[0] + frames);
}

std::vector<float> MemorySink::left() const {
    std::lock_guard lock(mutex_);
    return left_;
}

int MemorySink::channelCount() const {
    std::lock_guard lock(mutex_);
    return channels_;
}

bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // timeout of 0.
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void runFor(int ms) {
    runUntil([] { return false; }, ms);
}

int loggedCount(const std::string& text) {
    int n = 0;
    for (const auto& e : recentLogEntries(5000)) {
        // Counts entries, not occurrences, and only among the entries that the call above returns.
        if (e.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

bool logged(const std::string& text) { return loggedCount(text) > 0; }

bool pulseAudioReachable() {
    // A set PULSE_SERVER is taken at its word without connecting; otherwise the existence of the
    // socket file decides.
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
        return true;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "pulse" / "native");
}

bool PrivatePulseAudio::ensure() {
    if (pulseAudioReachable()) {
        return true;
    }
    const char* program = "/usr/bin/pulseaudio";
    if (access(program, X_OK) != 0) {
        return false;
    }
    char pattern[] = "/tmp/qn-pulse-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        return false;
    }
    runtime_ = pattern;
    // The engine started later inherits the variable and finds the server.
    setenv("XDG_RUNTIME_DIR", pattern, 1);
    pid_ = fork();
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(program, program, "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
              "--load=module-native-protocol-unix", static_cast<char*>(nullptr));
        // Reached only when execl() fails; _exit() ends the child without running the exit
        // handlers it inherited from the test process.
        _exit(127);
    }
    // The wait ends when the socket appears under the new runtime folder, which
    // pulseAudioReachable() now looks in.
    return pid_ > 0 && runUntil([] { return pulseAudioReachable(); }, 10000);
}

PrivatePulseAudio::~PrivatePulseAudio() {
    // pid_ stays -1 when a server was already there, so a foreign one is never stopped. Waiting
    // for the child first keeps it from using the folder while it is removed.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (!runtime_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(runtime_, ec);
    }
}

void EngineTest::SetUp() {
    initUiLoop();
    setLogLevel(LogLevel::debug);
    char pattern[] = "/tmp/qn-browser-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dataFolder = pattern;
    EngineOptions options;
    options.helper = QN_HELPER;
    options.dataFolder = dataFolder;
    setEngineOptions(options);
}

void EngineTest::TearDown() {
    for (auto& s : sources) {
        s->close();
    }
    // Closing finishes through the UI loop, so all sources are closed first and then waited for
    // together; after 10 s the cleanup goes on regardless.
    runUntil([&] {
        for (auto& s : sources) {
            if (s->status().alive) {
                return false;
            }
        }
        return true;
    }, 10000);
    sources.clear();
    std::error_code ec;
    std::filesystem::remove_all(dataFolder, ec);
}

std::shared_ptr<BrowserSource> EngineTest::open(BrowserSource::Settings settings, const std::string& url,
                                                std::shared_ptr<PaintTarget> target, std::shared_ptr<AudioSink> sink) {
    auto source = std::make_shared<BrowserSource>(std::move(settings), std::move(target), std::move(sink));
    // Stored before create(), so TearDown closes the source even when the browser does not start.
    sources.push_back(source);
    source->create(url);
    EXPECT_TRUE(runUntil([&] { return source->status().alive; }, 20000)) << "the browser did not start";
    return source;
}

BrowserSource::Settings EngineTest::settingsWithBridge(const std::string& id) {
    BrowserSource::Settings s;
    s.id = id;
    s.width = 320;
    s.height = 180;
    // The callback holds its own share of the list, so it stays valid however long the source
    // keeps the callback.
    auto store = bridged;
    s.onConsoleMessage = [store](const std::string& text) {
        if (text.rfind("__lumora__:", 0) != 0) {
            return false;
        }
        // The prefix is 11 characters long: "__lumora__:ready" is stored as "ready".
        store->push_back(text.substr(11));
        return true;
    };
    return s;
}

std::vector<std::string> EngineTest::bridge() const { return *bridged; }

bool EngineTest::frameUntil(BrowserSource& source, const std::function<bool()>& done, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        const auto stats = source.paintStats();
        // With 5 begin frames sent and 4 answered nothing is sent this round; the next goes out
        // once the fifth is answered.
        if (stats.answered >= stats.beginFrames) {
            source.sendBeginFrame(); // one at a time
        }
        runFor(20);
    }
    // What is still on its way lands now, not in the caller's next count:
    // the open begin frame's answer and the pictures of those answered.
    runUntil([&] {
        const auto s = source.paintStats();
        return s.answered >= s.beginFrames && s.frames + s.dropped >= s.pictures;
    }, 2000);
    runFor(100);
    // True even if the settling above ran out of time, since done() had already held.
    return true;
}

} // namespace qn::browser::test
