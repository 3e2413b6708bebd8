#pragma once

#include <cstdint>
#include <string>

// Settings records of the output types, kept apart from the outputs themselves
// so the configuration can hold them; each output class names its record
// `Options` (e.g. `using Options = NdiOutputOptions;`).
namespace qn::scanout {

struct NdiOutputOptions {
    std::string name = "Stagewell";
    std::string groups;
    bool alpha = true; // fill and key (UYVA) instead of fill only

    bool operator==(const NdiOutputOptions&) const = default;
};

enum class KeyingMode : std::int32_t { None = 0, Internal = 1, External = 2 };

struct DeckLinkOutputOptions {
    std::int64_t persistentId = 0; // 0: none known
    std::int32_t device = 0;
    KeyingMode keying = KeyingMode::None;
    std::int32_t keyLevel = 255;
    std::int32_t preroll = 3;
    bool audio = true;
    bool sdiLevelA = true; // 3G-SDI level A, else B

    bool operator==(const DeckLinkOutputOptions&) const = default;
};

struct AudioDeviceOutputOptions {
    std::string device; // empty: the system's default device
    float volume = 1.0f;

    bool operator==(const AudioDeviceOutputOptions&) const = default;
};

struct RecordOutputOptions {
    std::string name = "Recording";
    std::string folder; // empty: the default recording folder
    std::string codec = "prores";
    std::int32_t segmentMinutes = 10; // 0: one file
    bool audio = true;

    bool operator==(const RecordOutputOptions&) const = default;
};

} // namespace qn::scanout
