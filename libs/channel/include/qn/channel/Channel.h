#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qn/capture/WindowPresenter.h>
#include <qn/channel/ChannelConfig.h>
#include <qn/channel/ChannelParts.h>
#include <qn/channel/ChannelStatus.h>
#include <qn/channel/ChannelStatistics.h>
#include <qn/channel/LumoraServer.h>
#include <qn/channel/OutputSlot.h>
#include <qn/channel/RenderLoop.h>
#include <qn/scanout/InputResampler.h>
#include <qn/scanout/VideoInput.h>

namespace qn::capture {
class GpuContext;
class FrameSurface;
} // namespace qn::capture

namespace qn::scanout {
class AudioFifo;
}

namespace qn::channel {

class WindowOutput;

// One playout channel: its picture source, frame surfaces, sound, outputs and
// the render thread that clocks them. Every call from outside that creates,
// uses or destroys those takes the recursive lifecycle lock first.
class Channel {
public:
    // `parts` are what the channel makes as it starts; empty members get this build's own.
    Channel(ChannelConfig config, std::shared_ptr<capture::GpuContext> gpu, bool gpuRendering,
            std::uint16_t controlPort, ChannelParts parts = {});
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // True when the channel runs afterwards (also when it already ran).
    bool start();
    // Stops everything start made; nothing when not started.
    void stop();
    bool isStarted() const { return started_.load(); }

    // Applies a changed output list to the started channel, keeping outputs
    // whose identity did not change (their live settings are updated).
    void addOutputs(const ChannelConfig& newConfig);
    // Starts or stops the recording of the record output with this id.
    bool setRecording(const std::string& outputId, bool start, std::string* error);
    // Replaces the native views ("program", "preview") the render thread shows.
    void setPresenters(std::map<std::string, std::shared_ptr<capture::WindowPresenter>> views);

    ChannelConfig configCopy() const;
    void setConfig(ChannelConfig config);
    std::string pageUrl(const ChannelConfig& config) const;

    // A copy of the current settings; never waits for a start or stop.
    ChannelConfig config() const { return configCopy(); }
    // Stores the settings and brings a started channel in line: restarts for
    // a change of what the channel is, else applies outputs, page address,
    // style sheet and runtime options live. False when a restart it needed
    // did not start again (the channel is then stopped).
    bool update(ChannelConfig newConfig);

    // The status document; waits at most 50 ms for the lifecycle lock, else
    // answers from the last complete status.
    web::Json status();
    // JPEGs of the program and preview surfaces; empty when there is none.
    std::vector<std::uint8_t> snapshot(int width, bool checkerboard);
    std::vector<std::uint8_t> previewSnapshot(int width, bool checkerboard);

    // Operations on the program page and the layout runtime; each is a no-op
    // (false, empty) without the page or server it needs.
    void executeJavaScript(const std::string& script);
    void reload(bool clearCache);
    bool reloadLayouts();
    std::optional<web::Json> askPage(const std::string& question, const web::Json& arguments, int timeoutMs);
    std::optional<std::string> inspect(const std::string& layoutName);
    web::Json graphicsState();
    bool pageReady();
    // The layout page is gone for good: its engine stays down.
    bool pageDown();
    bool sendPacket(const std::string& packetJson);

    // The lifecycle lock, for the status (which waits a limited time) and
    // for live updates that stop and start under one hold.
    std::unique_lock<std::recursive_timed_mutex> lockLifecycle();
    std::unique_lock<std::recursive_timed_mutex> tryLockLifecycle(std::chrono::milliseconds timeout);

    // Status of each output slot, in slot order, taken under the outputs mutex.
    std::vector<std::pair<OutputConfig, scanout::OutputStatus>> outputStatuses() const;
    std::shared_ptr<scanout::AudioFifo> audioFifo() const { return audio_; }
    std::shared_ptr<capture::FrameSurface> programSurfaceCopy();

    const ChannelStatistics& statistics() const { return stats_; }
    // The client-program server's log ring; it outlives every stop.
    std::shared_ptr<LumoraLog> serverLog() const { return serverLog_; }
    std::chrono::steady_clock::time_point startTime() const { return startTime_; }
    const std::string& id() const { return id_; }

    // Set by the application right after construction; any may be empty.
    std::function<std::filesystem::path(const ChannelConfig&)> layoutsFolder;
    std::function<void()> configChanged;
    std::function<void()> picturesChanged;
    std::shared_ptr<DataSources> dataSources;

private:
    bool startInputPath(const ChannelConfig& config, const scanout::VideoMode& mode);
    bool startCapturePath(const ChannelConfig& config, const scanout::VideoMode& mode);
    bool startPagePath(const ChannelConfig& config, const scanout::VideoMode& mode);
    bool startInput();
    // The input's sound callback: into the audio FIFO, at 48 kHz.
    void onInputAudio(const scanout::InputAudio& sound);
    // startInput that catches what the input throws.
    void startInputGuarded();
    void startOutputs();
    void launchRenderThread(const ChannelConfig& config);
    void joinRenderThread();
    bool onRenderThread(const char* operation) const;
    void watchWindow(const OutputConfig& config, scanout::VideoOutput& output);
    void inputRetry();
    std::shared_ptr<ChannelPage> createSecondaryPage(LumoraServer::Page kind, const std::string& name,
                                                     const PageSettings& programSettings,
                                                     const std::shared_ptr<capture::FrameSurface>& surface);
    void startServer(const ChannelConfig& config, const scanout::VideoMode& mode, const PageSettings& settings);
    void closePages();
    void releaseSources();
    void releaseAfterFailedStart();
    std::vector<OutputSlot> takeMarkedSlots(bool all);

    const std::string id_;
    const ChannelParts parts_;
    std::shared_ptr<capture::GpuContext> gpu_;
    bool gpuRendering_;
    std::uint16_t controlPort_;

    mutable std::mutex configMutex_;
    ChannelConfig config_;
    std::recursive_timed_mutex lifecycleLock_;
    std::atomic<bool> started_{false};

    std::shared_ptr<capture::FrameSurface> programSurface_;
    std::shared_ptr<scanout::AudioFifo> audio_;
    std::shared_ptr<ChannelPage> programPage_;
    std::shared_ptr<LumoraServer> server_;
    std::shared_ptr<LumoraLog> serverLog_;
    std::string serverError_;
    std::shared_ptr<ChannelPage> previewPage_, snapshotPage_;
    std::shared_ptr<capture::FrameSurface> previewSurface_, snapshotSurface_;
    std::shared_ptr<MediaLayerComposer> mediaLayers_;
    std::unique_ptr<DesktopCapture> capture_;
    std::unique_ptr<scanout::VideoInput> input_;
    std::unique_ptr<InputFrameSync> frameSync_;
    bool inputAudio_ = false;
    // Touched by the input's sound callback only, and at start.
    scanout::InputResampler resampler_;
    std::int32_t refusedRate_ = 0;
    std::string inputSource_;
    // A call into the input threw; the next retry starts it again.
    RenderFault inputFault_;

    // A slot's config changes under outputsMutex_ while the render thread
    // runs; that thread reads only its plan, outputs and atomics of a slot.
    std::vector<OutputSlot> outputs_;
    mutable std::mutex outputsMutex_;
    std::thread renderThread_;
    std::atomic<std::thread::id> renderThreadId_{};
    std::atomic<bool> running_{false};
    PresenterBoard presenters_;
    ChannelStatistics stats_;
    std::chrono::steady_clock::time_point startTime_{};

    // Status (ChannelStatus.cpp).
    void readStatusLocked(const ChannelConfig& config, ChannelStatusCache& record);
    web::Json lumoraStatusLocked(const ChannelConfig& config) const;
    web::Json outputsStatus(const ChannelConfig& config) const;
    // Page operations (ChannelPageOperations.cpp).
    std::shared_ptr<LumoraServer> serverCopy();
    mutable std::mutex statusCacheMutex_;
    ChannelStatusCache statusCache_;
};

// A JPEG of the surface scaled to at most `width` (quality 0.88); empty without a picture.
std::vector<std::uint8_t> snapshotJpeg(const std::shared_ptr<capture::FrameSurface>& surface, int width,
                                       bool checkerboard);

// The server's hooks into one page; empty functions when there is no page.
// An output-clocked page is made to paint with begin frames.
LumoraServer::PageHooks makePageHooks(std::shared_ptr<ChannelPage> page, std::shared_ptr<capture::FrameSurface> surface,
                                      bool outputClocked = false);

// "media" requests go to the layers' commands, everything else ("layers") to their placement.
void routePageMedia(MediaLayerComposer& layers, const std::string& kind, const std::string& json);
// Tells the ready pages that a layer's clip ended, while the server still exists.
std::function<void(const std::string& key)> mediaEndedNotifier(std::weak_ptr<LumoraServer> server);

// The compact JSON of the configuration's "outputs" array.
std::string outputsJsonText(const ChannelConfig& config);
// The "lumora" object without the options a running page takes by script.
web::Json lumoraRestartJson(const ChannelConfig& config);
// True when going from `old` to `now` changes what the channel is, so a
// started channel must be stopped and started again.
bool channelNeedsRestart(const ChannelConfig& old, const ChannelConfig& now);

// The input of the configured source's family, or null when this build has none.
std::unique_ptr<scanout::VideoInput> makeInput(const ChannelConfig& config);

} // namespace qn::channel
