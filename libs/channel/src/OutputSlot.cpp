#include <qn/channel/OutputSlot.h>

#include <qn/scanout/RecordOutput.h>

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

std::unique_ptr<scanout::VideoOutput> makeOutput(const OutputConfig& config,
                                                 const std::shared_ptr<capture::GpuContext>& /*gpu*/) {
    if (config.type == "record") return std::make_unique<scanout::RecordOutput>(config.record);
    // The window, NDI, DeckLink and audio device outputs are not in this
    // build yet; the channel reports them as not available and runs the others.
    return nullptr;
}

} // namespace qn::channel
