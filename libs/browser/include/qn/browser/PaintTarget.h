#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::browser {

// Where a page's pictures go: the channel adapts its frame surface to this.
class PaintTarget {
public:
    virtual ~PaintTarget() = default;
    // One whole picture of premultiplied BGRA, rows `stride` bytes apart
    // (width x 4 here). Returns false when the picture was not taken.
    virtual bool writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) = 0;
};

} // namespace qn::browser
