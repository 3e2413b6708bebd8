#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qn/channel/ChannelConfig.h>
#include <qn/scanout/VideoInput.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Json.h>

namespace qn::channel {

// Everything the channel knows about one source that is not a page: a live
// input or a window or display capture. Each descriptor lives in its own
// folder under src/inputs and is listed once in InputFamilies.cpp; the
// channel parser and writer, the live diff, the channel's start and
// `makeInput` only look the source word up there.
struct InputFamily {
    std::string_view source;
    // The member of the channel object that holds its settings.
    std::string_view key;
    // Painted into the program surface by the channel's capture part, not
    // an input.
    bool capture = false;
    // Merges the settings object into `config`; `isSource` when it is the
    // configured source. False with `error` set when invalid.
    bool (*read)(const web::Json& object, ChannelConfig& config, bool isSource, std::string& error) = nullptr;
    web::Json (*write)(const ChannelConfig& config) = nullptr;
    // What a channel with this source needs; checked after every source's settings were read.
    bool (*check)(const ChannelConfig& config, std::string& error) = nullptr;
    // Members of its object that a running channel takes without a restart.
    std::span<const std::string_view> liveKeys{};
    // The input; null when this build has none of this kind.
    std::unique_ptr<scanout::VideoInput> (*make)(const ChannelConfig& config, const scanout::VideoMode& mode) = nullptr;
};

// The registered sources, in the order their settings are read and written.
const std::vector<const InputFamily*>& inputFamilies();
// Null for a source word that is not registered (the page sources).
const InputFamily* findInputFamily(std::string_view source);

} // namespace qn::channel
