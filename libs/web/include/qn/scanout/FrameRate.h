#pragma once

#include <cstdint>

namespace qn::scanout {

// Frames per second = num / den. NTSC rates stay exact (30000/1001), never decimals.
struct FrameRate {
    std::int32_t num = 25;
    std::int32_t den = 1;

    bool operator==(const FrameRate&) const = default;
};

} // namespace qn::scanout
