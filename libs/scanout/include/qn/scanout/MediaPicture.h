#pragma once

#include <cstdint>
#include <vector>

namespace qn::scanout {

// One decoded picture of a media file: BGRA, straight alpha, top row first,
// rows exactly width * 4 bytes.
struct MediaPicture {
    std::vector<std::uint8_t> pixels;
    bool hasTransparency = false;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double duration = 0.0; // seconds; 0 when the file does not say
    std::int32_t sourceWidth = 0;
    std::int32_t sourceHeight = 0;
};

} // namespace qn::scanout
