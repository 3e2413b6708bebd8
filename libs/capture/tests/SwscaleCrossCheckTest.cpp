// FFmpeg's swscale as an independent reference: opaque BGRA to UYVY 4:2:2 in
// limited range, BT.601 and BT.709, within two codes.

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "TestPictures.h"

namespace qn::capture {
namespace {

using namespace test;

std::vector<std::uint8_t> swscaleUyvy(const std::vector<std::uint8_t>& bgra, int width, int height, bool rec709) {
    SwsContext* sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_UYVY422,
                                     SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
    EXPECT_TRUE(sws);
    if (!sws) return {};
    const int* coefficients = sws_getCoefficients(rec709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // Full-range RGB in, limited-range YUV out.
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(width) * height * 2);
    const std::uint8_t* src[4] = {bgra.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {width * 4, 0, 0, 0};
    std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {width * 2, 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, height, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

TEST(SwscaleCrossCheck, UyvyAgreesWithinTwoCodes) {
    constexpr int W = 256, H = 16;
    // Random pairs of equal pixels (chroma siting does not matter then), a
    // grey ramp and the primaries.
    std::vector<std::uint8_t> px(W * H * 4);
    std::mt19937 rng(99);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; x += 2) {
            Bgra c{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                   static_cast<std::uint8_t>(rng()), 255};
            if (y == 0) c = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x), 255};
            if (y == 1) c = Bgra{static_cast<std::uint8_t>(x & 2 ? 255 : 0), static_cast<std::uint8_t>(x & 4 ? 255 : 0),
                                 static_cast<std::uint8_t>(x & 8 ? 255 : 0), 255};
            setPixel(px, W, x, y, c);
            setPixel(px, W, x + 1, y, c);
        }
    }
    for (bool rec709 : {false, true}) {
        auto s = surface(W, H, rec709);
        s->writePixels(px.data(), W, H, W * 4);
        const auto ours = convert(*s, {scanout::PixelFormat::UYVY}, {false, 0, -1}).bytes;
        const auto theirs = swscaleUyvy(px, W, H, rec709);
        ASSERT_EQ(ours.size(), theirs.size());
        int worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const int d = std::abs(ours[i] - theirs[i]);
            worst = std::max(worst, d);
            ASSERT_LE(d, 2) << "709 " << rec709 << " byte " << i << " ours " << int(ours[i]) << " swscale "
                            << int(theirs[i]);
        }
        RecordProperty(rec709 ? "worst709" : "worst601", worst);
    }
}

} // namespace
} // namespace qn::capture
