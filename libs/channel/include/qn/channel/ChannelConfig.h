#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qn/channel/LumoraConfig.h>
#include <qn/channel/OutputConfig.h>
#include <qn/scanout/FrameRate.h>
#include <qn/scanout/FrameView.h>
#include <qn/scanout/InputOptions.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Json.h>

namespace qn::channel {

// How a picture whose size differs from the channel's is placed: fit, stretch, none.
using StretchMode = scanout::FitMode;
using scanout::AlphaMode;
using scanout::DisplayCaptureSettings;
using scanout::WindowCaptureSettings;

// Every setting of one playout channel; a plain value copied between threads.
struct ChannelConfig {
    std::string id;
    std::string name = "Channel";
    // "web", "lumora", "graphics", "window", "display", "ndi", "sdi", "webcam" or "stream"
    std::string source = "web";
    std::string url = "about:blank";
    WindowCaptureSettings window;
    DisplayCaptureSettings display;
    scanout::NdiInputOptions ndiInput;
    scanout::DeckLinkInputOptions sdiInput;
    scanout::WebcamInputOptions webcam;
    scanout::StreamInputOptions stream;
    StretchMode inputFit = StretchMode::Fit; // shared by the four live input kinds
    std::string format = "1080p50";          // a table name or "custom"
    std::int32_t width = 1920;               // of the "custom" format
    std::int32_t height = 1080;
    scanout::FrameRate rate{50, 1};
    bool transparent = true;
    bool autoStart = true;
    bool externalBeginFrame = true;
    bool audio = true;
    std::string css;
    LumoraConfig lumora;
    std::vector<OutputConfig> outputs;

    // The table row named by `format`, else the custom mode.
    scanout::VideoMode videoMode() const;
    // The interlaced mode of the first enabled decklink or ndi output that asks for interlace.
    std::optional<scanout::VideoMode> interlacedOutputMode() const;

    bool operator==(const ChannelConfig&) const = default;
};

// The configuration of a new installation.
ChannelConfig newChannelConfig();

// Merges `body` over a copy of `base` and validates it; empty with `error` set
// on the first failing check. `base` is never changed.
std::optional<ChannelConfig> parseChannelConfig(const web::Json& body, const ChannelConfig& base,
                                                std::string& error);
web::Json channelConfigToJson(const ChannelConfig& config);

// Items separated by any run of ", ;\t\r\n", joined with ",".
std::string normalizeAddressList(const std::string& text);

StretchMode parseStretchMode(const std::string& text, StretchMode current);
std::string stretchModeName(StretchMode mode);

} // namespace qn::channel
