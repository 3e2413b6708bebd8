#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <qn/channel/ChannelConfig.h>
#include <qn/scanout/FrameClock.h>
#include <qn/scanout/FrameRate.h>
#include <qn/scanout/VideoOutput.h>
#include <qn/scanout/VideoInput.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Json.h>

namespace qn::capture {
class FrameSurface;
}

// The channel's view of parts that live elsewhere or are not in this build
// yet. Each factory that has no implementation here returns null with an
// error text, and the channel reports it as "not available in this build".
namespace qn::channel {

// Takes an input's pictures on any thread and puts the one due on the surface per tick.
class InputFrameSync {
public:
    struct Stats {
        std::int64_t repeated = 0;
        std::int64_t dropped = 0;
        std::int32_t queued = 0;
        double inputFps = 0.0;
        double convertMs = 0.0;
        bool inputInterlaced = false;
    };
    virtual ~InputFrameSync() = default;
    virtual void push(const scanout::InputVideoFrame& frame) = 0;
    virtual bool pick(capture::FrameSurface& target, int field) = 0;
    virtual void setFrameRate(scanout::FrameRate rate, bool interlaced) = 0;
    virtual Stats stats() const = 0;
};

// Video layers drawn over the page.
class MediaLayerComposer {
public:
    virtual ~MediaLayerComposer() = default;
    // False when nothing was drawn (the caller copies the plain frame then).
    virtual bool compose(capture::FrameSurface& target, int field) = 0;
    virtual void setVideoMode(const scanout::VideoMode& mode) = 0;
    virtual void reset() = 0;
    // The layers' part of the channel status ("media").
    virtual web::Json status() const { return web::Json::object(); }
    // A "media:" request of the layout page, and a "layers:" placement list.
    virtual void command(const std::string& /*json*/) {}
    virtual void place(const std::string& /*json*/) {}
    // Set by the channel: the clip of the layer with this key ended.
    std::function<void(const std::string& key)> onMediaEnded;
};

// A window or display capture painting into the program surface on its own thread.
class DesktopCapture {
public:
    virtual ~DesktopCapture() = default;
    virtual std::string status() const = 0;
    virtual bool isCapturing() const = 0;
};

} // namespace qn::channel

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace qn::capture {
class GpuContext;
}

namespace qn::scanout {
class AudioFifo;
}

namespace qn::channel {

// What the channel sets up for its off-screen page.
struct PageSettings {
    std::string id;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t frameRate = 0; // whole frames per second, rounded up
    bool transparent = true;
    bool sharedTexture = false;
    bool externalBeginFrame = true;
    bool audio = true;
    std::string css;
    std::string startScript; // run at the start of every document of the page, before its own scripts
    std::function<bool(const std::string&)> onConsoleMessage;
    std::function<void()> onLoadStart;
    // The page is gone for good (its engine stays down), and why.
    std::function<void(const std::string& why)> onGone;
};

// What a page reports of itself (alive, loading, address, title, load error, renderer crashes).
struct PageStatus {
    bool alive = false;
    bool loading = false;
    std::string url;
    std::string title;
    std::string error;
    std::int32_t crashes = 0;
};

// The channel's side of an off-screen page; every call returns at once.
class ChannelPage {
public:
    virtual ~ChannelPage() = default;
    virtual void create(const std::string& url) = 0;
    virtual void executeJavaScript(const std::string& script) = 0;
    virtual void navigate(const std::string& /*url*/) {}
    virtual void reload(bool /*clearCache*/) {}
    virtual void setCss(const std::string& /*css*/) {}
    virtual PageStatus status() const { return {}; }
    // Hands the last picture to the surface again.
    virtual void invalidate() = 0;
    // Paint one frame for the tick's time.
    virtual void sendBeginFrame(std::chrono::steady_clock::time_point tickTime) = 0;
    virtual void close() = 0;
};

// The parts a channel makes while it starts, handed over once at construction.
// A member left empty is filled with what this build has; each factory
// returns null (with an error text) where there is nothing.
struct ChannelParts {
    using OutputFactory = std::function<std::unique_ptr<scanout::VideoOutput>(
        const OutputConfig&, const std::shared_ptr<capture::GpuContext>&)>;
    using InputFactory = std::function<std::unique_ptr<scanout::VideoInput>(const ChannelConfig&)>;
    using PageFactory = std::function<std::shared_ptr<ChannelPage>(
        const PageSettings&, std::shared_ptr<capture::FrameSurface>, std::shared_ptr<scanout::AudioFifo>,
        std::string* error)>;
    using FrameSyncFactory = std::function<std::unique_ptr<InputFrameSync>(
        const scanout::VideoMode& mode, StretchMode fit, scanout::FrameRate rate, bool interlaced, std::string* error)>;
    using MediaLayersFactory = std::function<std::shared_ptr<MediaLayerComposer>(
        const std::string& channelId, const scanout::VideoMode& mode, const std::filesystem::path& layoutsFolder,
        std::string* error)>;
    using CaptureFactory = std::function<std::unique_ptr<DesktopCapture>(
        const ChannelConfig&, std::shared_ptr<capture::FrameSurface>, std::string* error)>;
    using ThreadStarter = std::function<std::thread(std::function<void()>)>;

    OutputFactory outputs;          // default: makeOutput
    InputFactory input;             // default: makeInput
    PageFactory page;               // default: the off-screen browser page
    FrameSyncFactory frameSync;     // default: the capture library's FrameSync
    MediaLayersFactory mediaLayers; // default: none in this build
    CaptureFactory capture;         // default: none in this build
    // Starts the render thread; replaceable so that a failing start can be shown.
    ThreadStarter threadStarter;
    // Where the render loop reads the time; null: the steady clock. A clock
    // that never sleeps makes the loop spin, so it then runs without the
    // real-time class.
    scanout::TimeSource* time = nullptr;
};

} // namespace qn::channel
