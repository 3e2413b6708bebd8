#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <qn/channel/OutputConfig.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::capture {
class GpuContext;
}

namespace qn::channel {

// Set by the render thread when a call into an output or input threw; it is
// left out of every tick until the 10-second retry starts it again.
class RenderFault {
public:
    void set(std::string message) {
        std::lock_guard lock(mutex_);
        message_ = std::move(message);
        failed_.store(true);
    }
    void clear() { failed_.store(false); }
    bool failed() const { return failed_.load(); }
    std::string message() const {
        std::lock_guard lock(mutex_);
        return message_;
    }

private:
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    std::string message_;
};

// One created output with the configuration it was made from.
struct OutputSlot {
    OutputConfig config;
    std::unique_ptr<scanout::VideoOutput> output;
    // Stopped by the render thread as it ends; the slot is removed afterwards.
    bool stopRequested = false;
    // The live flicker amount, read by the render thread on every tick.
    std::unique_ptr<std::atomic<float>> flicker;
    std::unique_ptr<RenderFault> fault = std::make_unique<RenderFault>();
};

OutputSlot makeOutputSlot(const OutputConfig& config, std::unique_ptr<scanout::VideoOutput> output);

// The output's status; a failure the render thread caught shows as the error.
// Never throws.
scanout::OutputStatus slotStatus(const OutputSlot& slot);

// The configuration's compact JSON without the settings that can change while
// the output runs: equal texts mean the output object can be kept.
std::string outputIdentityText(const OutputConfig& config);

// Hands the live settings of `config` to the slot's running output.
void applyLiveSettings(OutputSlot& slot, const OutputConfig& config);

using OutputFactory =
    std::function<std::unique_ptr<scanout::VideoOutput>(const OutputConfig&, const std::shared_ptr<capture::GpuContext>&)>;

// The output of the configuration's type, or null when this build has none.
std::unique_ptr<scanout::VideoOutput> makeOutput(const OutputConfig& config,
                                                 const std::shared_ptr<capture::GpuContext>& gpu);

} // namespace qn::channel
