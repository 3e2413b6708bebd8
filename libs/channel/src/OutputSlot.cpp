#include <qn/channel/OutputSlot.h>

namespace qn::channel {

OutputSlot makeOutputSlot(const OutputConfig& config, std::unique_ptr<scanout::VideoOutput> output) {
    OutputSlot slot;
    slot.config = config;
    slot.output = std::move(output);
    slot.flicker = std::make_unique<std::atomic<float>>(config.flickerFilter);
    return slot;
}

std::string outputIdentityText(const OutputConfig& config) {
    web::Json json = outputConfigToJson(config);
    for (const char* live : {"volume", "x", "y", "width", "height", "topmost", "hideCursor", "movable", "background",
                             "flickerFilter"})
        json.erase(live);
    return json.dump();
}

std::unique_ptr<scanout::VideoOutput> makeOutput(const OutputConfig& /*config*/,
                                                 const std::shared_ptr<capture::GpuContext>& /*gpu*/) {
    // No output type has an implementation in this build yet; the channel
    // reports each as not available and runs the others.
    return nullptr;
}

} // namespace qn::channel
