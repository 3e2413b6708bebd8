// swscale as an independent reference for drawing UYVY pictures and NV12
// video at one to one: within two codes, BT.601 and BT.709, limited range.

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "TestPictures.h"

namespace qn::capture {
namespace {

using namespace test;

// Converts at the input's own size, so luma is not resampled and the differences that remain come
// from the colour matrix, the rounding and the way chroma is spread over the pixels. The result
// has width * 4 bytes a row with no padding, as worstDifference needs. If no context can be made
// the vector is empty, and the size check there fails too.
std::vector<std::uint8_t> swscaleToBgra(const AVFrame& in, bool rec709) {
    SwsContext* sws = sws_getContext(in.width, in.height, static_cast<AVPixelFormat>(in.format), in.width, in.height,
                                     AV_PIX_FMT_BGRA, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                     nullptr, nullptr);
    EXPECT_TRUE(sws);
    if (!sws) return {};
    // The matrix is chosen by the argument, not read from the frame, so one frame can serve for
    // both standards.
    const int* coefficients = sws_getCoefficients(rec709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    // Limited-range YUV in, full-range RGB out.
    sws_setColorspaceDetails(sws, coefficients, 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    // The cast comes before the multiplications, so the byte count is worked out in size_t, not in
    // int.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(in.width) * in.height * 4);
    std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {in.width * 4, 0, 0, 0};
    sws_scale(sws, in.data, in.linesize, 0, in.height, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

// Returns a frame with its own planes. Rows may be padded, so callers step by linesize and never
// by the width.
std::shared_ptr<AVFrame> newFrame(AVPixelFormat format, int w, int h) {
    // av_frame_free takes the address of a pointer, so it cannot be the deleter itself; the lambda
    // supplies that address.
    std::shared_ptr<AVFrame> f(av_frame_alloc(), [](AVFrame* p) { av_frame_free(&p); });
    // Format and size have to be set before av_frame_get_buffer, which works out the planes from
    // them.
    f->format = format;
    f->width = w;
    f->height = h;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 32), 0);
    return f;
}

// Largest difference over all bytes, alpha included. Unequal sizes fail the test, but the loop
// still stops at the shorter vector and reads nothing beyond it.
int worstDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

std::vector<std::uint8_t> frameOf(FrameSurface& s) {
    return convert(s, {scanout::PixelFormat::BGRA}, {false, 0, -1}).bytes;
}

TEST(ComposeSwscale, UyvyPictureAgreesWithinTwoCodes) {
    constexpr int W = 128, H = 16;
    auto f = newFrame(AV_PIX_FMT_UYVY422, W, H);
    std::mt19937 rng(17);
    // Random luma; chroma equal over each pair, so siting does not matter.
    for (int y = 0; y < H; ++y) {
        std::uint8_t* row = f->data[0] + static_cast<std::size_t>(y) * f->linesize[0];
        for (int x = 0; x < W / 2; ++x) {
            // Bytes run U, Y, V, Y. Chroma spans 16..240 (16 + 0..224) and luma 16..235 (16 +
            // 0..219), the limited ranges, so no sample is out of range by itself.
            row[4 * x] = static_cast<std::uint8_t>(16 + rng() % 225);
            row[4 * x + 1] = static_cast<std::uint8_t>(16 + rng() % 220);
            row[4 * x + 2] = static_cast<std::uint8_t>(16 + rng() % 225);
            row[4 * x + 3] = static_cast<std::uint8_t>(16 + rng() % 220);
        }
    }
    for (bool rec709 : {false, true}) {
        auto s = surface(W, H);
        scanout::InputVideoFrame in;
        in.format = scanout::PixelFormat::UYVY;
        in.width = W;
        in.height = H;
        in.data = f->data[0];
        in.stride = f->linesize[0];
        in.bt709 = rec709 ? 1 : 0;
        ASSERT_TRUE(s->setPicture(in, scanout::FitMode::None));
        const int worst = worstDifference(frameOf(*s), swscaleToBgra(*f, rec709));
        EXPECT_LE(worst, 2) << "709 " << rec709;
        // The two passes record under different keys; with one key the second value would replace
        // the first.
        RecordProperty(rec709 ? "worst709" : "worst601", worst);
    }
}

TEST(ComposeSwscale, Nv12VideoAgreesWithinTwoCodes) {
    constexpr int W = 128, H = 32;
    auto f = newFrame(AV_PIX_FMT_NV12, W, H);
    std::mt19937 rng(18);
    for (int y = 0; y < H; ++y) {
        std::uint8_t* row = f->data[0] + static_cast<std::size_t>(y) * f->linesize[0];
        for (int x = 0; x < W; ++x) row[x] = static_cast<std::uint8_t>(16 + rng() % 220);
    }
    // Chroma in gentle ramps: the two ways of siting it then differ by less
    // than a code.
    for (int y = 0; y < H / 2; ++y) {
        // The second plane has half the rows and holds W / 2 interleaved U, V pairs in each.
        std::uint8_t* row = f->data[1] + static_cast<std::size_t>(y) * f->linesize[1];
        for (int x = 0; x < W / 2; ++x) {
            // U runs from 40 to 40 + 63 + 15 = 118 and V from 200 down to 122. Neighbouring
            // samples differ by one code, so a shift of half a sample moves chroma by about half a
            // code.
            row[2 * x] = static_cast<std::uint8_t>(40 + x + y);
            row[2 * x + 1] = static_cast<std::uint8_t>(200 - x - y);
        }
    }
    for (bool rec709 : {false, true}) {
        auto s = surface(W, H);
        scanout::GpuVideoFrame frame;
        frame.width = W;
        frame.height = H;
        frame.isBt709 = rec709 ? 1 : 0;
        frame.holder = f;
        // Frame and surface have the same size, so Fit leaves the video at one to one.
        ASSERT_TRUE(s->setVideoFrame(frame, scanout::FitMode::Fit));
        const int worst = worstDifference(frameOf(*s), swscaleToBgra(*f, rec709));
        EXPECT_LE(worst, 2) << "709 " << rec709;
        RecordProperty(rec709 ? "worst709" : "worst601", worst);
    }
}

// One frame record is changed step by step, so each refusal has its own cause; the order of the
// steps matters.
TEST(ComposeVideo, RefusesFramesItCannotRead) {
    auto s = surface(64, 32);
    scanout::GpuVideoFrame frame;
    frame.width = 64;
    frame.height = 32;
    EXPECT_FALSE(s->setVideoFrame(frame, scanout::FitMode::Fit)); // no planes
    frame.holder = newFrame(AV_PIX_FMT_YUV420P, 64, 32);
    EXPECT_FALSE(s->setVideoFrame(frame, scanout::FitMode::Fit)); // not NV12 or P010
    frame.holder = newFrame(AV_PIX_FMT_NV12, 64, 32);
    frame.tenBit = true;
    EXPECT_FALSE(s->setVideoFrame(frame, scanout::FitMode::Fit)); // says 10-bit, holds 8
    // Cleared again so that the zero width is the only thing wrong in the last case.
    frame.tenBit = false;
    frame.width = 0;
    EXPECT_FALSE(s->setVideoFrame(frame, scanout::FitMode::Fit));
    // Refused frames must not move the frame count.
    EXPECT_EQ(s->frameCount(), 0u);
}

TEST(ComposeVideo, TenBitFullRangeGreyAndBars) {
    auto f = newFrame(AV_PIX_FMT_P010LE, 32, 16);
    for (int y = 0; y < 16; ++y) {
        // linesize counts bytes, so the row offset is added before the cast to 16-bit samples.
        // P010 keeps its ten bits at the top of each word, hence the shift by 6.
        auto* luma = reinterpret_cast<std::uint16_t*>(f->data[0] + static_cast<std::size_t>(y) * f->linesize[0]);
        for (int x = 0; x < 32; ++x) luma[x] = static_cast<std::uint16_t>(614 << 6); // 0.6 of 1023
    }
    for (int y = 0; y < 8; ++y) {
        auto* chroma = reinterpret_cast<std::uint16_t*>(f->data[1] + static_cast<std::size_t>(y) * f->linesize[1]);
        // 16 pairs of U and V make 32 values a row; 512 is the neutral level, so the picture is
        // pure grey.
        for (int x = 0; x < 32; ++x) chroma[x] = static_cast<std::uint16_t>(512 << 6);
    }
    // Twice as wide as the video: unscaled and centred, it leaves bars of (64 - 32) / 2 = 16
    // columns on each side.
    auto s = surface(64, 16);
    scanout::GpuVideoFrame frame;
    frame.width = 32;
    frame.height = 16;
    frame.tenBit = true;
    frame.fullRange = true;
    frame.isBt709 = 1;
    frame.holder = f;
    ASSERT_TRUE(s->setVideoFrame(frame, scanout::FitMode::None));
    const auto out = frameOf(*s);
    // 614 / 1023 * 255 = 153.05, so 153. Read as limited range the same luma would come out
    // brighter by more than the tolerance of 1.
    const int grey = static_cast<int>(std::floor(614.0 / 1023.0 * 255.0 + 0.5));
    for (int x = 0; x < 64; ++x) {
        const std::uint8_t* p = &out[4 * x];
        const bool inside = x >= 16 && x < 48;
        for (int k = 0; k < 3; ++k) ASSERT_NEAR(p[k], inside ? grey : 0, 1) << x;
        ASSERT_EQ(p[3], 255); // opaque, bars too
    }
}

} // namespace
} // namespace qn::capture
