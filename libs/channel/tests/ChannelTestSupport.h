#pragma once

// Test doubles of the channel's pages and input synchroniser, with a free
// loopback port and a JPEG decoder for the status, page and update tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qn/capture/FrameSurface.h>
#include <qn/channel/Channel.h>
#include <qn/web/Log.h>

#include "ChannelPartsSupport.h"
#include "EngineTestSupport.h"
#include "qn/test/Wait.h"

namespace qn::test {

// A page that records what the channel asks of it; scripts are not run.
// Each invalidate puts a new picture on its surface, like a repainting page
// (with paintsOnBeginFrame only begin frames do, like an output-clocked one).
class StubPage : public channel::ChannelPage {
public:
    StubPage(channel::PageSettings pageSettings, std::shared_ptr<capture::FrameSurface> surface)
        : settings(std::move(pageSettings)), surface_(std::move(surface)) {}

    const channel::PageSettings settings;
    std::atomic<bool> repaints{true};
    // Like an output-clocked browser: a new picture only for a begin frame.
    std::atomic<bool> paintsOnBeginFrame{false};
    std::atomic<int> beginFrames{0};

    void create(const std::string& url) override { record("create " + url); }
    void executeJavaScript(const std::string& script) override {
        std::lock_guard lock(mutex_);
        scripts_.push_back(script);
    }
    void navigate(const std::string& url) override { record("navigate " + url); }
    void reload(bool clearCache) override { record(clearCache ? "reload clear" : "reload"); }
    void setCss(const std::string& css) override { record("css " + css); }
    void invalidate() override {
        if (!paintsOnBeginFrame.load()) paint();
    }
    void sendBeginFrame(std::chrono::steady_clock::time_point) override {
        beginFrames.fetch_add(1);
        if (paintsOnBeginFrame.load()) paint();
    }
    void close() override { record("close"); }
    channel::PageStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }

    void setStatus(channel::PageStatus status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }
    // Calls other than scripts ("create <url>", "navigate <url>", "css <text>", ...).
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::string> scripts() const {
        std::lock_guard lock(mutex_);
        return scripts_;
    }
    void clearScripts() {
        std::lock_guard lock(mutex_);
        scripts_.clear();
    }
    // What the page would write to its console (bridge messages included).
    bool console(const std::string& text) const { return settings.onConsoleMessage && settings.onConsoleMessage(text); }

    void paint() {
        if (!repaints.load() || !surface_) return;
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(surface_->width()) * surface_->height() * 4, 0x80);
        surface_->writePixels(pixels.data(), surface_->width(), surface_->height(),
                              static_cast<std::size_t>(surface_->width()) * 4);
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::shared_ptr<capture::FrameSurface> surface_;
    mutable std::mutex mutex_;
    channel::PageStatus status_;
    std::vector<std::string> calls_;
    std::vector<std::string> scripts_;
};

// Installs itself as the channel's page factory and keeps every page made.
class PageBoard {
public:
    void install(ReplaceableParts& parts) {
        parts.pageFactory = [this](const channel::PageSettings& settings, std::shared_ptr<capture::FrameSurface> surface,
                                std::shared_ptr<scanout::AudioFifo>, std::string*) {
            auto page = std::make_shared<StubPage>(settings, std::move(surface));
            std::lock_guard lock(mutex_);
            pages_.push_back(page);
            return std::shared_ptr<channel::ChannelPage>(page);
        };
    }
    // The newest page with this id (the channel id for the program page).
    std::shared_ptr<StubPage> page(const std::string& id) const {
        std::lock_guard lock(mutex_);
        for (auto it = pages_.rbegin(); it != pages_.rend(); ++it)
            if ((*it)->settings.id == id) return *it;
        return nullptr;
    }
    std::size_t made() const {
        std::lock_guard lock(mutex_);
        return pages_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<StubPage>> pages_;
};

// A synchroniser that reports fixed statistics and shows nothing.
class StubFrameSync : public channel::InputFrameSync {
public:
    explicit StubFrameSync(Stats stats) : stats_(stats) {}
    void push(const scanout::InputVideoFrame&) override {}
    bool pick(capture::FrameSurface&, int) override { return false; }
    void setFrameRate(scanout::FrameRate, bool) override {}
    Stats stats() const override { return stats_; }

private:
    Stats stats_;
};

// An input whose status the test sets.
class StatusInput : public scanout::VideoInput {
public:
    std::string_view type() const override { return "ndi"; }
    bool start(scanout::InputVideoCallback, scanout::InputAudioCallback) override { return true; }
    void stop() override {}
    scanout::InputStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void set(scanout::InputStatus status) {
        std::lock_guard lock(mutex_);
        status_ = std::move(status);
    }

private:
    mutable std::mutex mutex_;
    scanout::InputStatus status_;
};

inline int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message.find(text) != std::string::npos) ++n;
    return n;
}

// The older name of waitUntil, kept for the tests that still call it.
template <typename Pred>
bool eventually(Pred pred, int timeoutMs = 5000) {
    return waitUntil(pred, timeoutMs);
}

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::array<int, 3> pixel(int x, int y) const {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[at], rgb[at + 1], rgb[at + 2]};
    }
};

// Width 0 when the bytes are not a JPEG.
inline DecodedJpeg decodeJpeg(const std::vector<std::uint8_t>& bytes) {
    struct Failure {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    };
    DecodedJpeg out;
    if (bytes.empty()) return out;
    jpeg_decompress_struct info{};
    Failure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<Failure*>(common->err)->jump, 1);
    };
    if (setjmp(failure.jump)) {
        jpeg_destroy_decompress(&info);
        return DecodedJpeg{};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    out.width = static_cast<int>(info.output_width);
    out.height = static_cast<int>(info.output_height);
    out.rgb.resize(static_cast<std::size_t>(out.width) * out.height * 3);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out.rgb.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return out;
}

} // namespace qn::test
