#pragma once

#include <optional>
#include <string>

#include <qn/channel/WindowOutputOptions.h>
#include <qn/scanout/OutputOptions.h>
#include <qn/web/Json.h>

namespace qn::channel {

using scanout::KeyingMode;

// One output of a channel. Every type keeps its own record, so switching the
// type back and forth keeps each type's settings.
struct OutputConfig {
    std::string id;
    std::string type = "ndi"; // "ndi", "decklink", "audio", "window" or "record"
    bool enabled = true;
    std::string picture = "program"; // or "preview"
    bool interlaced = false;         // decklink and ndi only
    float flickerFilter = 0.125f;    // decklink and ndi only, 0..0.33
    scanout::NdiOutputOptions ndi;
    scanout::DeckLinkOutputOptions decklink;
    scanout::AudioDeviceOutputOptions audio;
    WindowOutputOptions window;
    scanout::RecordOutputOptions record;

    // The type can send the interlaced counterpart of the channel's mode.
    bool supportsInterlace() const;

    bool operator==(const OutputConfig&) const = default;
};

inline OutputConfig defaultOutputConfig() {
    return OutputConfig{};
}

// Merges `body` over a copy of `base`; empty with `error` set when invalid.
std::optional<OutputConfig> parseOutputConfig(const web::Json& body, const OutputConfig& base, std::string& error);
web::Json outputConfigToJson(const OutputConfig& output);

std::string keyingName(KeyingMode mode);

// Strips blanks, tabs, CR and LF at both ends, then one pair of matching
// surrounding quotes (single or double).
std::string trimSpaces(std::string text);

} // namespace qn::channel
