#pragma once

// How a camera's capture mode is picked for a channel, its rate made exact,
// and device errors said in words. Pure functions: no device involved.

#include <qn/scanout/FrameRate.h>
#include <qn/scanout/InputOptions.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qn::capture {

struct WebcamMode {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    bool operator==(const WebcamMode&) const = default;
};

// What the choice needs of the channel's video mode (interlaced modes carry
// their frame rate, not the field rate).
struct WebcamChannelMode {
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    scanout::FrameRate rate{25, 1};
    bool interlaced = false;
};

// De-duplicated (same size, fps closer than 0.01), then by pixel count and
// fps, both descending.
std::vector<WebcamMode> uniqueWebcamModes(const std::vector<WebcamMode>& types);
// {0, 0, 0} for an empty list.
WebcamMode chooseWebcamMode(const std::vector<WebcamMode>& modes, const scanout::WebcamInputOptions& options,
                            const WebcamChannelMode& channel);
scanout::FrameRate frameRateFromFps(double fps);
// From the errno of a failed device call.
std::string webcamErrorText(int errorNumber);

} // namespace qn::capture
