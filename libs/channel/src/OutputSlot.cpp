/*
 * Joins a configured output with the state the render loop shares with other callers: its flicker
 * value and its fault. Building, live changes and the identity text go through the OutputFamily
 * found by type.
 */
#include <qn/channel/OutputSlot.h>

#include <qn/channel/OutputFamily.h>

#include <optional>

namespace qn::channel {

OutputSlot makeOutputSlot(const OutputConfig& config, std::unique_ptr<scanout::VideoOutput> output) {
    OutputSlot slot;
    slot.config = config;
    slot.output = std::move(output);
    // An atomic cannot be moved; behind a pointer it keeps its address when the slot moves, for
    // example within a vector.
    slot.flicker = std::make_unique<std::atomic<float>>(config.flickerFilter);
    return slot;
}

scanout::OutputStatus slotStatus(const OutputSlot& slot) {
    scanout::OutputStatus status;
    std::optional<std::string> error;
    try {
        status = slot.output->status();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown exception";
    }
    // A recorded fault outranks what status() said or threw, since the render loop has dropped
    // that output.
    if (slot.fault && slot.fault->failed()) error = slot.fault->message();
    if (error) {
        status.state = scanout::OutputError;
        status.message = std::move(*error);
    }
    return status;
}

// Configs that differ only in the family's live keys give the same text.
std::string outputIdentityText(const OutputConfig& config) {
    web::Json json = outputConfigToJson(config);
    if (const OutputFamily* family = findOutputFamily(config.type))
        for (const std::string_view live : family->liveKeys) json.erase(live);
    return json.dump();
}

void applyLiveSettings(OutputSlot& slot, const OutputConfig& config) {
    if (slot.flicker) slot.flicker->store(config.flickerFilter);
    const OutputFamily* family = findOutputFamily(config.type);
    if (family && family->applyLive && slot.output) family->applyLive(*slot.output, config);
}

std::unique_ptr<scanout::VideoOutput> makeOutput(const OutputConfig& config,
                                                 const std::shared_ptr<capture::GpuContext>& gpu) {
    const OutputFamily* family = findOutputFamily(config.type);
    // Null means an unknown type or a family with no maker.
    if (!family || !family->make) return nullptr;
    return family->make(config, gpu);
}

} // namespace qn::channel
