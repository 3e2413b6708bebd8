#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <qn/scanout/FrameRate.h>
#include <qn/web/Json.h>

namespace qn::scanout {

// One picture format. Interlaced modes carry their FRAME rate: "1080i50" runs at 25/1.
struct VideoMode {
    std::string name;
    std::string label;
    std::int32_t width = 1920;
    std::int32_t height = 1080;
    FrameRate rate{25, 1};
    bool interlaced = false;

    bool operator==(const VideoMode&) const = default;
};

// The 22 standard modes in list order; the storage lives for the whole run.
std::span<const VideoMode> videoModes();

// Exact, case-sensitive; "custom" is never found.
std::optional<VideoMode> findVideoMode(std::string_view name);

// Taken as given: the configuration parser validates custom sizes and rates.
VideoMode customVideoMode(std::int32_t width, std::int32_t height, FrameRate rate);

// The interlaced row carrying the same picture at half the frame rate.
std::optional<VideoMode> interlacedCounterpart(const VideoMode& mode);
// The progressive row with the same size at twice the frame rate.
std::optional<VideoMode> progressiveCounterpart(const VideoMode& mode);

// The format list: one object per row, then the "custom" entry.
web::Json videoModesJson();

} // namespace qn::scanout
