#include <qn/channel/Channel.h>

#include <set>
#include <system_error>

#include <qn/capture/FrameSurface.h>
#include <qn/channel/WindowOutput.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/RecordOutput.h>
#include <qn/web/Log.h>

namespace qn::channel {

void Channel::startOutputs() {
    const ChannelConfig config = configCopy();
    {
        std::lock_guard lock(outputsMutex_);
        outputs_.clear();
        for (const auto& outputConfig : config.outputs) {
            if (!outputConfig.enabled) continue;
            auto output = parts_.outputs(outputConfig, gpu_);
            if (!output) {
                logWarn("[{}] output type '{}' is not available in this build", id_, outputConfig.type);
                continue;
            }
            watchWindow(outputConfig, *output);
            outputs_.push_back(makeOutputSlot(outputConfig, std::move(output)));
        }
    }
    launchRenderThread(config);
}

void Channel::launchRenderThread(const ChannelConfig& config) {
    RenderSetup setup;
    setup.channelId = id_;
    setup.mode = config.videoMode();
    setup.interlacedMode = config.interlacedOutputMode();
    setup.program = programSurface_;
    // Outputs and views set to "preview" show the preview page, when there is one.
    setup.preview = previewSurface_;
    setup.audio = audio_;
    if (programPage_ && config.externalBeginFrame) {
        // The preview page is output-clocked too: it paints on the channel's
        // ticks like the program page, or its picture would never change.
        setup.beginFrame = [page = programPage_, preview = previewPage_](RenderSetup::TimePoint tickTime) {
            page->sendBeginFrame(tickTime);
            if (preview) preview->sendBeginFrame(tickTime);
        };
    }
    setup.frameSync = frameSync_.get();
    setup.mediaLayers = mediaLayers_;
    if (input_) setup.retryInput = [this] { inputRetry(); };
    setup.presenters = &presenters_;
    setup.time = parts_.time;
    setup.playbackClass = parts_.time == nullptr;
    {
        std::lock_guard lock(outputsMutex_);
        for (const auto& slot : outputs_) {
            RenderSlotPlan plan;
            plan.wantsInterlaced = setup.interlacedMode && slot.config.supportsInterlace() && slot.config.interlaced;
            plan.previewPicture = slot.config.picture == "preview";
            plan.window = dynamic_cast<WindowOutput*>(slot.output.get());
            plan.outputId = slot.config.id;
            setup.plan.push_back(plan);
        }
    }

    running_.store(true);
    try {
        renderThread_ = parts_.threadStarter([this, setup = std::move(setup)]() mutable {
            renderThreadId_.store(std::this_thread::get_id());
            runRenderLoop(std::move(setup), outputs_, running_, stats_);
        });
    } catch (const std::exception& e) {
        logError("[{}] cannot start the render thread: {}", id_, e.what());
        releaseAfterFailedStart();
        throw;
    }
}

void Channel::watchWindow(const OutputConfig& config, scanout::VideoOutput& output) {
    auto* window = dynamic_cast<WindowOutput*>(&output);
    if (!window) return;
    window->onMoved = [this, outputId = config.id](std::int32_t x, std::int32_t y) {
        {
            std::lock_guard lock(configMutex_);
            for (auto& o : config_.outputs) {
                if (o.id != outputId) continue;
                o.window.x = x;
                o.window.y = y;
            }
        }
        if (configChanged) configChanged();
    };
}

void Channel::addOutputs(const ChannelConfig& newConfig) {
    if (onRenderThread("addOutputs")) return;
    auto lock = lockLifecycle();
    if (!started_.load()) return;

    bool restart = false;
    {
        std::lock_guard outputsLock(outputsMutex_);
        for (auto& slot : outputs_) {
            const std::string identity = outputIdentityText(slot.config);
            const OutputConfig* match = nullptr;
            for (const auto& candidate : newConfig.outputs) {
                if (candidate.enabled && candidate.id == slot.config.id && outputIdentityText(candidate) == identity) {
                    match = &candidate;
                    break;
                }
            }
            if (!match) {
                slot.stopRequested = true;
                restart = true;
                continue;
            }
            applyLiveSettings(slot, *match);
            slot.config = *match;
        }
        for (const auto& candidate : newConfig.outputs) {
            if (!candidate.enabled) continue;
            bool kept = false;
            for (const auto& slot : outputs_) kept = kept || (!slot.stopRequested && slot.config.id == candidate.id);
            if (!kept) restart = true;
        }
    }
    if (!restart) return;

    joinRenderThread();
    // Destroyed outside the outputs mutex: a slow flush must not hold up the status.
    takeMarkedSlots(false).clear();
    {
        std::lock_guard outputsLock(outputsMutex_);
        std::set<std::string> ids;
        for (const auto& slot : outputs_) ids.insert(slot.config.id);
        for (const auto& candidate : newConfig.outputs) {
            if (!candidate.enabled || ids.count(candidate.id)) continue;
            auto output = parts_.outputs(candidate, gpu_);
            if (!output) {
                logWarn("[{}] output type '{}' is not available in this build", id_, candidate.type);
                continue;
            }
            logInfo("[{}] adding output {} ({})", id_, candidate.id, candidate.type);
            watchWindow(candidate, *output);
            outputs_.push_back(makeOutputSlot(candidate, std::move(output)));
            ids.insert(candidate.id);
        }
    }
    const scanout::VideoMode outputMode = newConfig.interlacedOutputMode().value_or(newConfig.videoMode());
    if (frameSync_) frameSync_->setFrameRate(outputMode.rate, outputMode.interlaced);
    if (mediaLayers_) mediaLayers_->setVideoMode(outputMode);
    launchRenderThread(newConfig);
}

bool Channel::setRecording(const std::string& outputId, bool start, std::string* error) {
    auto lock = lockLifecycle();
    scanout::RecordOutput* recorder = nullptr;
    {
        std::lock_guard outputsLock(outputsMutex_);
        for (auto& slot : outputs_) {
            if (slot.config.id == outputId) recorder = dynamic_cast<scanout::RecordOutput*>(slot.output.get());
        }
    }
    if (!recorder) {
        if (error) *error = "no running record output '" + outputId + "'";
        return false;
    }
    if (start) return recorder->startRecording(error);
    recorder->stopRecording();
    return true;
}

void Channel::setPresenters(std::map<std::string, std::shared_ptr<capture::WindowPresenter>> views) {
    std::uint64_t version = 0;
    std::map<std::string, std::shared_ptr<capture::WindowPresenter>> replaced;
    {
        std::lock_guard lock(presenters_.mutex);
        replaced.swap(presenters_.views);
        presenters_.views = std::move(views);
        version = ++presenters_.version;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (running_.load() && presenters_.taken.load() < version && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<std::pair<OutputConfig, scanout::OutputStatus>> Channel::outputStatuses() const {
    std::vector<std::pair<OutputConfig, scanout::OutputStatus>> result;
    std::lock_guard lock(outputsMutex_);
    for (const auto& slot : outputs_) result.emplace_back(slot.config, slotStatus(slot));
    return result;
}

} // namespace qn::channel
