#pragma once

#include <cstdint>
#include <string>

#include <qn/scanout/FrameView.h>

// Settings records of the live inputs and captures, kept apart from the inputs
// themselves so the configuration can hold them; each input class names its
// record `Options` (e.g. `using Options = StreamInputOptions;`).
namespace qn::scanout {

struct NdiInputOptions {
    std::string source; // "name" in JSON
    bool lowBandwidth = false;
    std::string extraIps; // comma-separated
    std::string receiverName = "Varnel Stagewell";
    bool fastestColor = false;

    bool operator==(const NdiInputOptions&) const = default;
};

struct DeckLinkInputOptions {
    std::int64_t persistentId = 0;
    std::int32_t device = 0;
    std::string format = "auto";
    std::string fallbackFormat = "1080i50";
    bool audio = true;

    bool operator==(const DeckLinkInputOptions&) const = default;
};

struct WebcamInputOptions {
    std::string device;
    std::string name;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    std::string audioDevice;

    bool operator==(const WebcamInputOptions&) const = default;
};

// The password in `url` is kept here; log it only through maskUrlPassword.
struct StreamInputOptions {
    std::string url;
    std::string transport = "tcp";
    bool hardwareDecode = true;
    std::int32_t maxWidth = 0;
    std::int32_t maxHeight = 0;

    bool operator==(const StreamInputOptions&) const = default;
};

enum class AlphaMode : std::int32_t { Auto = 0, Keep = 1, Opaque = 2 };

struct WindowCaptureSettings {
    std::string title;
    std::string process;
    bool clientOnly = true;
    FitMode fit = FitMode::Fit;
    AlphaMode alpha = AlphaMode::Auto;
    double fps = 0; // filled in by the channel

    bool operator==(const WindowCaptureSettings&) const = default;
};

struct DisplayCaptureSettings {
    std::string monitor = "primary";
    FitMode fit = FitMode::Fit;
    bool cursor = true;
    double fps = 0; // filled in by the channel

    bool operator==(const DisplayCaptureSettings&) const = default;
};

} // namespace qn::scanout
