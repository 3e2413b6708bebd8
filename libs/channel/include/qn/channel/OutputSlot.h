#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <qn/channel/OutputConfig.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::capture {
class GpuContext;
}

namespace qn::channel {

// One created output with the configuration it was made from.
struct OutputSlot {
    OutputConfig config;
    std::unique_ptr<scanout::VideoOutput> output;
    // Stopped by the render thread as it ends; the slot is removed afterwards.
    bool stopRequested = false;
    // The live flicker amount, read by the render thread on every tick.
    std::unique_ptr<std::atomic<float>> flicker;
};

OutputSlot makeOutputSlot(const OutputConfig& config, std::unique_ptr<scanout::VideoOutput> output);

// The configuration's compact JSON without the settings that can change while
// the output runs: equal texts mean the output object can be kept.
std::string outputIdentityText(const OutputConfig& config);

using OutputFactory =
    std::function<std::unique_ptr<scanout::VideoOutput>(const OutputConfig&, const std::shared_ptr<capture::GpuContext>&)>;

// The output of the configuration's type, or null when this build has none.
std::unique_ptr<scanout::VideoOutput> makeOutput(const OutputConfig& config,
                                                 const std::shared_ptr<capture::GpuContext>& gpu);

} // namespace qn::channel
