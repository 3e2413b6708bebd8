#include "AudioTestSupport.h"

#include <csignal>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numbers>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <qn/web/Log.h>

#include "TestTools.h"

namespace qn::scanout::test {
namespace {

pid_t privateServer = -1;
std::string privateRuntime;

bool reachable() { return pactl({"info"}); }

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

bool pactl(const std::vector<std::string>& arguments, std::string* out) {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto result = runCommand(command);
    if (out) *out = std::move(result.out);
    return result.exitCode == 0;
}

bool ensurePulseServer() {
    if (reachable()) return true;
    if (privateServer > 0 || ::access("/usr/bin/pulseaudio", X_OK) != 0) return false;
    char pattern[] = "/tmp/qn-audio-test-XXXXXX";
    if (!::mkdtemp(pattern)) return false;
    privateRuntime = pattern;
    ::setenv("XDG_RUNTIME_DIR", pattern, 1);
    ::unsetenv("PULSE_SERVER");
    privateServer = ::fork();
    if (privateServer == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl("/usr/bin/pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                "-n", "--load=module-native-protocol-unix", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return privateServer > 0 && waitFor(reachable, std::chrono::seconds(10));
}

void stopPrivatePulseServer() {
    if (privateServer > 0) {
        ::kill(privateServer, SIGTERM);
        ::waitpid(privateServer, nullptr, 0);
        privateServer = -1;
    }
    if (!privateRuntime.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(privateRuntime, ignored);
        privateRuntime.clear();
    }
}

std::string defaultSink() {
    std::string out;
    if (!pactl({"get-default-sink"}, &out)) return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

NullSink::NullSink(std::string description, std::string name) : name_(std::move(name)), description_(std::move(description)) {
    static std::atomic<int> counter{0};
    if (name_.empty()) name_ = fmt::format("qn_audiotest_{}_{}", ::getpid(), counter.fetch_add(1));
    load();
}

NullSink::~NullSink() { unload(); }

bool NullSink::load() {
    if (loaded()) return true;
    std::string out;
    if (!pactl({"load-module", "module-null-sink", "sink_name=" + name_,
                fmt::format("sink_properties='device.description=\"{}\"'", description_)},
               &out))
        return false;
    module_ = std::atoi(out.c_str());
    return true;
}

bool NullSink::unload() {
    if (!loaded()) return true;
    const bool ok = pactl({"unload-module", std::to_string(module_)});
    module_ = -1;
    return ok;
}

MonitorRecorder::MonitorRecorder(const std::string& sinkName) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 2);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string device = "--device=" + sinkName + ".monitor";
        ::execlp("parec", "parec", device.c_str(), "--format=float32le", "--rate=48000", "--channels=2", "--raw",
                 "--latency-msec=10", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
        std::vector<char> buffer(8192);
        std::string pending;
        for (;;) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) break;
            pending.append(buffer.data(), std::size_t(n));
            const std::size_t whole = pending.size() / sizeof(float) * sizeof(float);
            std::lock_guard lock(lock_);
            const std::size_t at = samples_.size();
            samples_.resize(at + whole / sizeof(float));
            std::memcpy(samples_.data() + at, pending.data(), whole);
            pending.erase(0, whole);
        }
    });
}

MonitorRecorder::~MonitorRecorder() { stop(); }

void MonitorRecorder::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::size_t MonitorRecorder::frames() const {
    std::lock_guard lock(lock_);
    return samples_.size() / 2;
}

std::vector<float> MonitorRecorder::left() const {
    std::lock_guard lock(lock_);
    std::vector<float> out(samples_.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples_[2 * i];
    return out;
}

bool MonitorRecorder::waitFrames(std::size_t count, std::chrono::milliseconds timeout) {
    return waitFor([&] { return frames() >= count; }, timeout);
}

bool MonitorRecorder::waitSound(float level, std::chrono::milliseconds timeout, std::size_t from) {
    return waitFor(
        [&] {
            const auto samples = left();
            return firstAbove(samples, level, from) < samples.size();
        },
        timeout);
}

ToneFeeder::ToneFeeder(VideoOutput& output, double hz, float amplitude)
    : output_(output), hz_(hz), amplitude_(amplitude) {}

ToneFeeder::~ToneFeeder() { stop(); }

void ToneFeeder::start() {
    running_ = true;
    thread_ = std::thread([this] {
        constexpr int samples = 960;
        std::vector<float> left(samples), right(samples);
        const float* channels[2] = {left.data(), right.data()};
        double phase = 0;
        auto due = std::chrono::steady_clock::now();
        for (std::uint64_t tick = 0; running_; ++tick) {
            if (beforeBlock) beforeBlock(tick);
            const double step = 2 * std::numbers::pi * hz_.load() / 48000.0;
            for (int i = 0; i < samples; ++i) {
                left[i] = right[i] = amplitude_ * static_cast<float>(std::sin(phase));
                phase = std::fmod(phase + step, 2 * std::numbers::pi);
            }
            output_.sendAudio(AudioBlock{channels, 2, samples, 48000, tick});
            blocks_ = tick + 1;
            due += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(due);
        }
    });
}

void ToneFeeder::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    if (from + count > samples.size() || count == 0) return -1;
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(count));
}

double crossingsHz(const std::vector<float>& samples, std::size_t from, std::size_t count) {
    if (from + count > samples.size() || count < 2) return -1;
    int crossings = 0;
    for (std::size_t i = from + 1; i < from + count; ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) ++crossings;
    return crossings * 48000.0 / double(count);
}

std::size_t firstAbove(const std::vector<float>& samples, float level, std::size_t from) {
    for (std::size_t i = from; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > level) return i;
    return samples.size();
}

double toDb(double ratio) { return 20 * std::log10(ratio); }

int logCount(const std::string& message) {
    int count = 0;
    for (const auto& entry : qn::recentLogEntries(500))
        if (entry.message == message) ++count;
    return count;
}

} // namespace qn::scanout::test
