// FFmpeg's swscale as an independent reference for the input conversion:
// limited-range UYVY to full-range BGRA, BT.601 and BT.709, within two codes.

#include <random>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "InputFrames.h"

namespace qn::capture {
namespace {

using namespace test;

std::vector<std::uint8_t> swscaleBgra(const OwnedFrame& f, bool rec709) {
    const int w = f.frame.width, h = f.frame.height;
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_UYVY422, w, h, AV_PIX_FMT_BGRA,
                                     SWS_POINT | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP,
                                     nullptr, nullptr, nullptr);
    EXPECT_TRUE(sws);
    if (!sws) return {};
    const int* coefficients = sws_getCoefficients(rec709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    sws_setColorspaceDetails(sws, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    const std::uint8_t* src[4] = {f.pixels.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(f.frame.stride), 0, 0, 0};
    std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {w * 4, 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

TEST(InputSwscaleCrossCheck, UyvyAgreesWithinTwoCodes) {
    constexpr int W = 64, H = 256;
    // Random luma per pixel and chroma per row (so chroma siting does not
    // matter) over the legal codes; swscale's full-chroma path wraps around
    // beyond them.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> luma(16, 235);
    std::uniform_int_distribution<int> chroma(16, 240);
    for (const bool rec709 : {false, true}) {
        SCOPED_TRACE(rec709 ? "709" : "601");
        OwnedFrame f = uyvyFrame(W, H, 0, 0, 0, rec709 ? 1 : 0);
        for (int y = 0; y < H; ++y) {
            const auto cb = static_cast<std::uint8_t>(chroma(rng));
            const auto cr = static_cast<std::uint8_t>(chroma(rng));
            std::uint8_t* row = f.pixels.data() + y * f.frame.stride;
            for (int x = 0; x < W; x += 2) {
                row[x * 2] = cb;
                row[x * 2 + 1] = static_cast<std::uint8_t>(luma(rng));
                row[x * 2 + 2] = cr;
                row[x * 2 + 3] = static_cast<std::uint8_t>(luma(rng));
            }
        }
        ManualTime time;
        FrameSync sync(W, H, scanout::FitMode::Stretch, {50, 1}, false, time, 4);
        auto surface = test::surface(W, H);
        sync.push(f.frame);
        ASSERT_TRUE(sync.pick(*surface, false));
        const auto ours = frameBytes(*surface);
        const auto reference = swscaleBgra(f, rec709);
        ASSERT_EQ(ours.size(), reference.size());
        int worst = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (i % 4 == 3) {
                ASSERT_EQ(ours[i], 255);
                continue;
            }
            const int d = std::abs(ours[i] - reference[i]);
            worst = std::max(worst, d);
        }
        EXPECT_LE(worst, 2);
    }
}

} // namespace
} // namespace qn::capture
