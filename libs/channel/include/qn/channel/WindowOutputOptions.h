#pragma once

#include <cstdint>
#include <string>

namespace qn::channel {

// Settings of a borderless output window; the window output names it `Options`.
struct WindowOutputOptions {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // below 1: the output's frame width
    std::int32_t height = 0; // below 1: the output's frame height
    bool topmost = true;
    bool hideCursor = true;
    bool movable = false;
    std::string background = "#000000";

    bool operator==(const WindowOutputOptions&) const = default;
};

} // namespace qn::channel
