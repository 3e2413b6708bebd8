#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qn/channel/OutputConfig.h>
#include <qn/scanout/VideoOutput.h>
#include <qn/web/Json.h>

namespace qn::capture {
class GpuContext;
}

namespace qn::channel {

// Everything the channel knows about one output type. Each type's descriptor
// lives in its own folder under src/outputs and is listed once in the table
// of OutputFamilies.cpp; the configuration parser and writer, the live diff
// and `makeOutput` only look the type up there.
struct OutputFamily {
    std::string_view type;
    // It can send the interlaced counterpart of the channel's mode: it reads
    // and writes "interlaced" and "flickerFilter".
    bool interlace = false;
    // Its settings carry the "picture" choice (program or preview).
    bool picture = true;
    // Merges this type's members of `body` into its record of `out`; false
    // with `error` set when the result is invalid.
    bool (*read)(const web::Json& body, OutputConfig& out, std::string& error) = nullptr;
    // Appends this type's members to `json`, in their order.
    void (*write)(const OutputConfig& output, web::Json& json) = nullptr;
    // Members a running output takes without being made again.
    std::span<const std::string_view> liveKeys{};
    // Hands those members to a running output; null when it needs nothing.
    void (*applyLive)(scanout::VideoOutput& output, const OutputConfig& config) = nullptr;
    // The output object; null when this build has none of this type.
    std::unique_ptr<scanout::VideoOutput> (*make)(const OutputConfig& config,
                                                  const std::shared_ptr<capture::GpuContext>& gpu) = nullptr;
};

// The registered types, in the order the error text names them.
const std::vector<const OutputFamily*>& outputFamilies();
// Null for a type word that is not registered.
const OutputFamily* findOutputFamily(std::string_view type);

} // namespace qn::channel
