#include <qn/channel/Channel.h>

#include <cctype>
#include <cmath>
#include <optional>
#include <system_error>

#include <qn/capture/FrameSurface.h>
#include <qn/capture/WindowCapture.h>
#include <qn/channel/InputFamily.h>
#include <qn/channel/LumoraFiles.h>
#include <qn/channel/MediaLayers.h>
#include <qn/channel/WindowOutput.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/web/Log.h>

#include "BrowserPage.h"
#include "ChannelPages.h"
#include "InputSync.h"

namespace qn::channel {
namespace {

// A query value written so that no character of it can end the parameter.
std::string queryValue(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The channel's view of a window or display capture.
class CaptureOnThread final : public DesktopCapture {
public:
    explicit CaptureOnThread(std::unique_ptr<capture::WindowCapture> capture) : capture_(std::move(capture)) {}
    std::string status() const override { return capture_->status(); }
    bool isCapturing() const override { return capture_->isCapturing(); }

private:
    std::unique_ptr<capture::WindowCapture> capture_;
};

// What this build has for each part the caller left empty.
ChannelParts withDefaults(ChannelParts parts, const std::shared_ptr<capture::GpuContext>& gpu) {
    if (!parts.outputs) parts.outputs = makeOutput;
    if (!parts.input) parts.input = [](const ChannelConfig& config) { return makeInput(config); };
    if (!parts.page) parts.page = makeBrowserPage;
    if (!parts.frameSync) parts.frameSync = makeInputFrameSync;
    if (!parts.capture)
        parts.capture = [](const ChannelConfig& cfg, std::shared_ptr<capture::FrameSurface> surface,
                           std::string*) -> std::unique_ptr<DesktopCapture> {
            // The factories log why when the desktop offers no capture.
            auto made = cfg.source == "window" ? capture::createWindowCapture(nullptr, std::move(surface), cfg.window)
                                               : capture::createDisplayCapture(nullptr, std::move(surface), cfg.display);
            if (!made) return nullptr;
            return std::make_unique<CaptureOnThread>(std::move(made));
        };
    if (!parts.mediaLayers)
        parts.mediaLayers = [gpu](const std::string& id, const scanout::VideoMode& mode,
                                  const std::filesystem::path& folder, std::string*) {
            return std::shared_ptr<MediaLayerComposer>(std::make_shared<MediaLayers>(id, gpu, mode, folder));
        };
    if (!parts.threadStarter)
        parts.threadStarter = [](std::function<void()> body) { return std::thread(std::move(body)); };
    return parts;
}

} // namespace

std::unique_ptr<scanout::VideoInput> makeInput(const ChannelConfig& config) {
    const InputFamily* family = findInputFamily(config.source);
    if (!family || family->capture || !family->make) return nullptr;
    return family->make(config, config.videoMode());
}

Channel::Channel(ChannelConfig config, std::shared_ptr<capture::GpuContext> gpu, bool gpuRendering,
                 std::uint16_t controlPort, ChannelParts parts)
    : id_(config.id), parts_(withDefaults(std::move(parts), gpu)), gpu_(std::move(gpu)), gpuRendering_(gpuRendering),
      controlPort_(controlPort), config_(std::move(config)), audio_(std::make_shared<scanout::AudioFifo>(1920)),
      serverLog_(std::make_shared<LumoraLog>()) {}

Channel::~Channel() {
    stop();
}

std::unique_lock<std::recursive_timed_mutex> Channel::lockLifecycle() {
    return std::unique_lock(lifecycleLock_);
}

std::unique_lock<std::recursive_timed_mutex> Channel::tryLockLifecycle(std::chrono::milliseconds timeout) {
    return std::unique_lock(lifecycleLock_, timeout);
}

ChannelConfig Channel::configCopy() const {
    std::lock_guard lock(configMutex_);
    return config_;
}

void Channel::setConfig(ChannelConfig config) {
    std::lock_guard lock(configMutex_);
    config_ = std::move(config);
}

std::shared_ptr<capture::FrameSurface> Channel::programSurfaceCopy() {
    auto lock = lockLifecycle();
    return programSurface_;
}

std::string Channel::pageUrl(const ChannelConfig& config) const {
    if (config.source != "lumora" && config.source != "graphics") return config.url;
    std::string url = fmt::format("http://127.0.0.1:{}/lumora/runtime.html?channel={}", controlPort_,
                                  queryValue(id_));
    if (config.externalBeginFrame) {
        const auto mode = config.videoMode();
        // fmt writes the shortest text that reads back exactly: 50 gives "50".
        url += fmt::format("&fps={}", static_cast<double>(mode.rate.num) / mode.rate.den);
    }
    return url;
}

bool Channel::start() {
    auto lock = lockLifecycle();
    if (started_.load()) return true;

    const ChannelConfig config = configCopy();
    const scanout::VideoMode mode = config.videoMode();

    std::string error;
    auto surface = capture::createFrameSurface(gpu_, mode.width, mode.height, mode.height >= 720, &error);
    if (!surface) {
        logError("[{}] cannot create frame surface: {}", id_, error);
        return false;
    }
    programSurface_ = std::move(surface);
    audio_->reset();

    const InputFamily* family = findInputFamily(config.source);
    if (!family) return startPagePath(config, mode);
    return family->capture ? startCapturePath(config, mode) : startInputPath(config, mode);
}

bool Channel::startInputPath(const ChannelConfig& config, const scanout::VideoMode& mode) {
    input_.reset();
    input_ = parts_.input(config);
    if (!input_) {
        logError("[{}] {} input is not available in this build", id_, config.source);
        programSurface_.reset();
        return false;
    }
    inputSource_ = config.source;
    const scanout::VideoMode outputMode = config.interlacedOutputMode().value_or(mode);
    std::string error;
    frameSync_.reset();
    frameSync_ = parts_.frameSync(mode, config.inputFit, outputMode.rate, outputMode.interlaced, &error);
    if (!frameSync_) logError("[{}] {}; the input's pictures are not shown", id_, error);
    inputAudio_ = config.audio;
    resampler_.reset();
    refusedRate_ = 0;
    inputFault_.clear();
    startInputGuarded();

    started_.store(true);
    startTime_ = std::chrono::steady_clock::now();
    logInfo("[{}] channel '{}' started: {} input -> {} ({} output(s))", id_, config.name, config.source, mode.label,
            config.outputs.size());
    startOutputs();
    return true;
}

bool Channel::startInput() {
    if (!input_) return false;
    InputFrameSync* sync = frameSync_.get();
    auto onVideo = [sync](const scanout::InputVideoFrame& frame) {
        if (sync) sync->push(frame);
    };
    // The input is stopped before the channel goes.
    auto onAudio = [this, audio = inputAudio_](const scanout::InputAudio& sound) {
        if (audio) onInputAudio(sound);
    };
    return input_->start(std::move(onVideo), std::move(onAudio));
}

void Channel::onInputAudio(const scanout::InputAudio& sound) {
    if (!sound.channels || sound.samplesPerChannel <= 0 || sound.channelCount <= 0) return;
    if (sound.sampleRate == scanout::InputResampler::kOutputRate || sound.sampleRate <= 0) {
        resampler_.reset(); // a later switch back to another rate is a change again
        audio_->write(sound.channels, sound.channelCount, sound.samplesPerChannel);
        return;
    }
    // A peer's number: at 1 Hz each sample would become 48000.
    if (sound.sampleRate < scanout::InputResampler::kLowestRate ||
        sound.sampleRate > scanout::InputResampler::kHighestRate) {
        if (refusedRate_ != sound.sampleRate)
            logWarn("[{}] source audio at {} Hz is dropped (taken: {} to {} Hz)", id_, sound.sampleRate,
                    scanout::InputResampler::kLowestRate, scanout::InputResampler::kHighestRate);
        refusedRate_ = sound.sampleRate;
        return;
    }
    refusedRate_ = 0;
    if (resampler_.convert(sound))
        logInfo("[{}] source audio is {} Hz, converting to {} Hz", id_, sound.sampleRate,
                scanout::InputResampler::kOutputRate);
    audio_->write(resampler_.output(), resampler_.channels(), resampler_.samples());
}

void Channel::startInputGuarded() {
    std::optional<std::string> error;
    try {
        startInput();
        return;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    inputFault_.set(*error);
    logError("[{}] input {} failed: {}", id_, inputSource_, *error);
}

void Channel::inputRetry() {
    if (!input_) return;
    bool inError = inputFault_.failed();
    if (!inError) {
        try {
            inError = input_->status().state == scanout::InputError;
        } catch (const std::exception& e) {
            inputFault_.set(e.what());
            logError("[{}] input {} failed: {}", id_, inputSource_, e.what());
            return;
        } catch (...) {
            inputFault_.set("unknown exception");
            logError("[{}] input {} failed: {}", id_, inputSource_, "unknown exception");
            return;
        }
    }
    if (!inError) return;
    logInfo("[{}] retrying {} input", id_, inputSource_);
    inputFault_.clear();
    startInputGuarded();
}

bool Channel::startCapturePath(const ChannelConfig& config, const scanout::VideoMode& mode) {
    ChannelConfig settings = config;
    const double fps = static_cast<double>(mode.rate.num) / mode.rate.den;
    settings.window.fps = fps;
    settings.display.fps = fps;
    capture_.reset();
    std::string error;
    capture_ = parts_.capture(settings, programSurface_, &error);
    if (!capture_) {
        logError("[{}] desktop capture is not available on this system", id_);
        programSurface_.reset();
        return false;
    }
    started_.store(true);
    startTime_ = std::chrono::steady_clock::now();
    logInfo("[{}] channel '{}' started: {} capture -> {} ({} output(s))", id_, config.name, config.source, mode.label,
            config.outputs.size());
    startOutputs();
    return true;
}

bool Channel::startPagePath(const ChannelConfig& config, const scanout::VideoMode& mode) {
    PageSettings settings;
    settings.id = id_;
    settings.width = mode.width;
    settings.height = mode.height;
    settings.frameRate = static_cast<std::int32_t>((static_cast<std::int64_t>(mode.rate.num) + mode.rate.den - 1) /
                                                   mode.rate.den);
    settings.transparent = config.transparent;
    settings.externalBeginFrame = config.externalBeginFrame;
    settings.audio = config.audio;
    settings.css = config.css;
    settings.sharedTexture = gpuRendering_;

    const bool layoutRuntime = config.source == "lumora" || config.source == "graphics";
    if (layoutRuntime) {
        // Ready copies of layouts wait unheard: their documents' sound is held from their first script on.
        settings.startScript = std::string(runtimeAsset("/lumora/runtime-hold.js"));
        server_ = std::make_shared<LumoraServer>(id_, serverLog_);
        std::weak_ptr<LumoraServer> weak = server_;
        settings.onConsoleMessage = [weak](const std::string& text) {
            auto server = weak.lock();
            return server && server->onConsoleMessage(LumoraServer::Page::layout, text);
        };
        settings.onLoadStart = [weak] {
            if (auto server = weak.lock()) server->pageLoading(LumoraServer::Page::layout);
        };
        settings.onGone = [weak](const std::string& why) {
            if (auto server = weak.lock()) server->pageGone(LumoraServer::Page::layout, why);
        };
    }
    std::string error;
    programPage_ = parts_.page(settings, programSurface_, audio_, &error);
    if (!programPage_) {
        logError("[{}] cannot create the page: {}", id_, error);
        server_.reset();
        programSurface_.reset();
        return false;
    }
    serverError_.clear();
    if (layoutRuntime) startServer(config, mode, settings);
    programPage_->create(pageUrl(config));

    started_.store(true);
    startTime_ = std::chrono::steady_clock::now();
    std::string suffix;
    if (config.source == "lumora")
        suffix = fmt::format(", Lumora on {}:{}", config.lumora.bindAddress, config.lumora.port);
    logInfo("[{}] channel '{}' started: {} -> {} output(s){}", id_, config.name, mode.label, config.outputs.size(),
            suffix);
    startOutputs();
    return true;
}

void Channel::startServer(const ChannelConfig& config, const scanout::VideoMode& mode, const PageSettings& settings) {
    const bool lumora = config.source == "lumora";
    std::string surfaceError;
    if (lumora && config.lumora.preview) {
        previewSurface_ = capture::createFrameSurface(gpu_, mode.width, mode.height, mode.height >= 720, &surfaceError);
        if (previewSurface_)
            snapshotSurface_ =
                capture::createFrameSurface(gpu_, mode.width, mode.height, mode.height >= 720, &surfaceError);
    }
    if (previewSurface_) previewPage_ = createSecondaryPage(LumoraServer::Page::preview, "preview", settings, previewSurface_);
    if (snapshotSurface_)
        snapshotPage_ = createSecondaryPage(LumoraServer::Page::snapshot, "snapshot", settings, snapshotSurface_);
    if (lumora && config.lumora.preview && !snapshotSurface_)
        logWarn("[{}] Lumora: no {} ({})", id_, previewSurface_ ? "snapshot page" : "preview", surfaceError);

    const std::filesystem::path folder = layoutsFolder ? layoutsFolder(config) : std::filesystem::path();
    const scanout::VideoMode outputMode = config.interlacedOutputMode().value_or(mode);
    std::string layersError;
    mediaLayers_ = parts_.mediaLayers(id_, outputMode, folder, &layersError);
    if (!mediaLayers_) logWarn("[{}] {}", id_, layersError.empty() ? "media layers are not available" : layersError);
    else mediaLayers_->onMediaEnded = mediaEndedNotifier(server_);

    LumoraServer::Settings serverSettings;
    serverSettings.bindAddress = config.lumora.bindAddress;
    serverSettings.port = config.lumora.port;
    serverSettings.snapshotWidth = config.lumora.snapshotWidth;
    serverSettings.logPackets = config.lumora.logPackets;
    serverSettings.enabled = lumora; // the graphics source has the bridge but no listener
    serverSettings.picturesChanged = picturesChanged;
    serverSettings.dataSources = dataSources;
    serverSettings.onPageMedia = [layers = mediaLayers_](const std::string& kind, const std::string& json) {
        if (layers) routePageMedia(*layers, kind, json);
    };
    const bool clocked = config.externalBeginFrame;
    const bool ok = server_->start(serverSettings, makePageHooks(programPage_, programSurface_, clocked),
                                   makePageHooks(previewPage_, previewSurface_, clocked),
                                   makePageHooks(snapshotPage_, snapshotSurface_, clocked), &serverError_);
    if (lumora) {
        if (ok) injectStartLayouts(*server_, config.lumora);
        else logError("[{}] Lumora: {}", id_, serverError_);
    }
    const std::string base = pageUrl(config);
    if (previewPage_) previewPage_->create(base + "&preview=1");
    if (snapshotPage_) snapshotPage_->create(base + "&preview=1&snapshot=1");
}

bool Channel::onRenderThread(const char* operation) const {
    if (renderThreadId_.load() != std::this_thread::get_id()) return false;
    // Joining itself would wait forever.
    logError("[{}] {} refused: called from the channel's render thread", id_, operation);
    return true;
}

void Channel::joinRenderThread() {
    running_.store(false);
    if (renderThread_.joinable()) renderThread_.join();
    renderThreadId_.store(std::thread::id());
}

std::vector<OutputSlot> Channel::takeMarkedSlots(bool all) {
    std::vector<OutputSlot> removed;
    std::lock_guard lock(outputsMutex_);
    std::vector<OutputSlot> kept;
    for (auto& slot : outputs_) {
        if (all || slot.stopRequested) removed.push_back(std::move(slot));
        else kept.push_back(std::move(slot));
    }
    outputs_ = std::move(kept);
    return removed;
}

void Channel::releaseAfterFailedStart() {
    // Everything start made goes again, as in stop, without the log line.
    {
        std::lock_guard lock(outputsMutex_);
        for (auto& slot : outputs_) slot.stopRequested = true;
    }
    running_.store(false);
    std::vector<OutputSlot> removed = takeMarkedSlots(true);
    for (auto& slot : removed) slot.output->stop();
    removed.clear();
    releaseSources();
}

// What stop and a failed start give up after the outputs, in stop's order.
void Channel::releaseSources() {
    if (mediaLayers_) mediaLayers_->reset();
    mediaLayers_.reset();
    if (input_) input_->stop();
    input_.reset();
    frameSync_.reset();
    closePages();
    capture_.reset();
    programSurface_.reset();
    started_.store(false);
}

void Channel::closePages() {
    if (server_) server_->stop();
    server_.reset();
    if (previewPage_) previewPage_->close();
    previewPage_.reset();
    previewSurface_.reset();
    if (snapshotPage_) snapshotPage_->close();
    snapshotPage_.reset();
    snapshotSurface_.reset();
    if (programPage_) programPage_->close();
    programPage_.reset();
}

void Channel::stop() {
    if (onRenderThread("stop")) return;
    auto lock = lockLifecycle();
    if (!started_.load()) return;

    {
        std::lock_guard outputsLock(outputsMutex_);
        for (auto& slot : outputs_) slot.stopRequested = true;
    }
    joinRenderThread();
    // Destroyed outside the outputs mutex: a slow flush must not hold up the status.
    takeMarkedSlots(true).clear();
    releaseSources();
    logInfo("[{}] channel stopped", id_);
}

} // namespace qn::channel
