#pragma once

#include <cstdint>
#include <vector>

#include "qn/scanout/FrameView.h"

namespace qn::scanout {

// A BGRA picture as a JPEG file (alpha ignored). 0 < width < picture width
// scales down to that width first. quality runs from 0.0 to 1.0.
// Empty when nothing could be encoded.
std::vector<std::uint8_t> encodeJpeg(const FrameView& picture, int width, float quality);

// A BGRA picture as a PNG file with its straight alpha, at its own size.
std::vector<std::uint8_t> encodePng(const FrameView& picture);

} // namespace qn::scanout
