#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <qn/capture/FrameSync.h>
#include <qn/scanout/FrameClock.h>

#include "TestPictures.h"

namespace qn::capture::test {

// A clock that moves only when the test says so.
class ManualTime : public scanout::TimeSource {
public:
    TimePoint now() override { return now_; }
    void sleepUntil(TimePoint due) override { now_ = std::max(now_, due); }
    void advance(std::chrono::nanoseconds by) { now_ += by; }

private:
    TimePoint now_ = TimePoint(std::chrono::hours(1));
};

// An input frame with its own pixels.
struct OwnedFrame {
    std::vector<std::uint8_t> pixels;
    scanout::InputVideoFrame frame;
};

inline OwnedFrame bgraFrame(int width, int height, Bgra colour, scanout::FrameRate rate = {50, 1},
                            bool interlaced = false) {
    OwnedFrame f;
    f.pixels = solid(width, height, colour);
    f.frame.format = scanout::PixelFormat::BGRA;
    f.frame.width = width;
    f.frame.height = height;
    f.frame.stride = static_cast<std::int64_t>(width) * 4;
    f.frame.size = static_cast<std::int64_t>(f.pixels.size());
    f.frame.data = f.pixels.data();
    f.frame.rate = rate;
    f.frame.interlaced = interlaced;
    return f;
}

// UYVY (and an alpha plane for UYVA) of one Y, Cb, Cr.
inline OwnedFrame uyvyFrame(int width, int height, std::uint8_t y, std::uint8_t cb, std::uint8_t cr,
                            int bt709 = 1, int alpha = -1) {
    OwnedFrame f;
    const std::int64_t stride = (static_cast<std::int64_t>(width) + 1) / 2 * 4;
    f.pixels.resize(static_cast<std::size_t>(stride * height + (alpha >= 0 ? width * height : 0)));
    for (std::int64_t i = 0; i < stride * height; i += 4) {
        f.pixels[i] = cb;
        f.pixels[i + 1] = y;
        f.pixels[i + 2] = cr;
        f.pixels[i + 3] = y;
    }
    if (alpha >= 0)
        std::fill(f.pixels.begin() + stride * height, f.pixels.end(), static_cast<std::uint8_t>(alpha));
    f.frame.format = alpha >= 0 ? scanout::PixelFormat::UYVA : scanout::PixelFormat::UYVY;
    f.frame.width = width;
    f.frame.height = height;
    f.frame.stride = stride;
    f.frame.size = static_cast<std::int64_t>(f.pixels.size());
    f.frame.data = f.pixels.data();
    f.frame.bt709 = bt709;
    return f;
}

// The surface's frame as premultiplied BGRA bytes.
inline std::vector<std::uint8_t> frameBytes(FrameSurface& s) {
    s.copyToField(0);
    return convert(s, scanout::FrameFormat{}).bytes;
}

inline Bgra pixelAt(const std::vector<std::uint8_t>& px, int width, int x, int y) {
    const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

inline bool operator==(const Bgra& a, const Bgra& b) {
    return a.b == b.b && a.g == b.g && a.r == b.r && a.a == b.a;
}

inline std::ostream& operator<<(std::ostream& os, const Bgra& c) {
    return os << '(' << int(c.b) << ',' << int(c.g) << ',' << int(c.r) << ',' << int(c.a) << ')';
}

} // namespace qn::capture::test
