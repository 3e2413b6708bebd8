#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>

namespace qn::capture::test {

struct Bgra {
    std::uint8_t b, g, r, a;
};

// A picture of one colour, premultiplied BGRA.
inline std::vector<std::uint8_t> solid(int width, int height, Bgra c) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        px[i] = c.b;
        px[i + 1] = c.g;
        px[i + 2] = c.r;
        px[i + 3] = c.a;
    }
    return px;
}

inline void setPixel(std::vector<std::uint8_t>& px, int width, int x, int y, Bgra c) {
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
    p[3] = c.a;
}

inline std::shared_ptr<GpuContext> context(unsigned threads = 4) {
    static auto pooled = createCpuContext(4);
    static auto single = createCpuContext(1);
    return threads == 1 ? single : pooled;
}

inline std::unique_ptr<FrameSurface> surface(int width, int height, bool rec709 = false, unsigned threads = 4) {
    std::string error;
    auto s = createFrameSurface(context(threads), width, height, rec709, &error);
    EXPECT_TRUE(s) << error;
    return s;
}

// The bytes a conversion hands over, copied out of the sink.
struct Converted {
    bool ok = false;
    scanout::FrameView view;
    std::vector<std::uint8_t> bytes;
};

inline Converted convert(FrameSurface& s, scanout::FrameFormat format, scanout::ConvertOptions options = {},
                         std::uint64_t frameNumber = 0) {
    Converted out;
    out.ok = s.convert(
        format, frameNumber,
        [&](const scanout::FrameView& v) {
            out.view = v;
            out.bytes.assign(v.data, v.data + v.size);
        },
        options);
    return out;
}

inline Converted preview(FrameSurface& s, int width, int height, bool checker) {
    Converted out;
    out.ok = s.preview(
        width, height,
        [&](const scanout::FrameView& v) {
            out.view = v;
            out.bytes.assign(v.data, v.data + v.size);
        },
        checker);
    return out;
}

} // namespace qn::capture::test
