#pragma once

#include "qn/browser/AudioSink.h"
#include "qn/browser/BrowserSource.h"
#include "qn/browser/PaintTarget.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qn::browser::test {

// A small HTTP/1.0 server on 127.0.0.1 with fixed answers per path.
class PageServer {
public:
    struct Page {
        int status = 200;
        std::string body;
        std::string contentType = "text/html; charset=utf-8";
        int delayMs = 0; // before answering
    };
    PageServer();
    ~PageServer();
    void add(const std::string& path, Page page);
    std::string url(const std::string& path) const;
    int hits(const std::string& path) const;
    std::vector<std::chrono::steady_clock::time_point> hitTimes(const std::string& path) const;

private:
    void serve();
    void answer(int fd);
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Page> pages_;
    std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> hits_;
};

// Keeps the last picture painted.
class MemoryTarget : public PaintTarget {
public:
    bool writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) override;
    int paints() const;
    // BGRA of one pixel of the last picture; all zero when there is none.
    std::array<std::uint8_t, 4> pixel(int x, int y) const;
    std::pair<int, int> size() const;
    // Bytes handed over with the last picture, and its row stride.
    std::size_t bytes() const;
    std::size_t stride() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::uint8_t> pixels_;
    int width_ = 0, height_ = 0, paints_ = 0;
    std::size_t stride_ = 0;
};

// Keeps every sample written.
class MemorySink : public AudioSink {
public:
    void write(const float* const* channels, int channelCount, int frames) override;
    std::vector<float> left() const;
    int channelCount() const;

private:
    mutable std::mutex mutex_;
    std::vector<float> left_;
    int channels_ = 0;
};

// Runs the UI loop until `done` holds or the time is up; returns `done()`.
bool runUntil(const std::function<bool()>& done, int timeoutMs);
void runFor(int ms);
// A log line of this run containing `text`.
bool logged(const std::string& text);
int loggedCount(const std::string& text);
bool pulseAudioReachable();

// A PulseAudio server of this test's own, started when none is reachable and
// the program is installed; ended with the object.
class PrivatePulseAudio {
public:
    PrivatePulseAudio() = default;
    ~PrivatePulseAudio();
    PrivatePulseAudio(const PrivatePulseAudio&) = delete;
    PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;
    // True when a server is reachable afterwards.
    bool ensure();

private:
    pid_t pid_ = -1;
    std::filesystem::path runtime_;
};

// Each test: the UI loop, the helper, a data folder of its own.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Made, created and waited for until alive.
    std::shared_ptr<BrowserSource> open(BrowserSource::Settings settings, const std::string& url,
                                        std::shared_ptr<PaintTarget> target = nullptr,
                                        std::shared_ptr<AudioSink> sink = nullptr);
    // Console messages that reached the owner, in order.
    std::vector<std::string> bridge() const;
    BrowserSource::Settings settingsWithBridge(const std::string& id);
    // Sends begin frames (now), one at a time, until `done` or the time is
    // up; then lets the pictures still on their way land.
    bool frameUntil(BrowserSource& source, const std::function<bool()>& done, int timeoutMs);

    PrivatePulseAudio pulse; // outlives the sources, which close first
    PageServer server;
    std::filesystem::path dataFolder;
    std::vector<std::shared_ptr<BrowserSource>> sources;
    std::shared_ptr<std::vector<std::string>> bridged = std::make_shared<std::vector<std::string>>();
};

} // namespace qn::browser::test
