// Captures, packed pictures and decoded video drawn by a fit, and the fit
// and matrix helpers.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include <qn/capture/PictureFit.h>

#include "ComposeReference.h"
#include "TestPictures.h"

namespace qn::capture {
namespace {

using namespace test;
using scanout::FitMode;
using scanout::PixelFormat;

// Callers index the result as (y * width + x) * 4, so the rows must come back without padding.
std::vector<std::uint8_t> frameOf(FrameSurface& s) {
    return convert(s, {PixelFormat::BGRA}, {false, 0, -1}).bytes;
}

// Sizes of the picture (sw, sh) and the surface (tw, th), then the expected part of the picture
// and the place it lands on. The rectangles are x, y, width, height.
struct FitCase {
    int sw, sh, tw, th;
    FitMode fit;
    PixelRect source, target;
};

class ComposeFitRects : public ::testing::TestWithParam<FitCase> {};

TEST_P(ComposeFitRects, BarsAndCuts) {
    const FitCase& c = GetParam();
    const FitRects r = fitRects(c.sw, c.sh, c.tw, c.th, c.fit);
    EXPECT_EQ(r.source, c.source);
    EXPECT_EQ(r.target, c.target);
}

// Fit of 720x576 scales by 1080 / 576 = 1.875 to a width of 1350, leaving bars of (1920 - 1350) /
// 2 = 285. Fit of 1920x200 gives a height of 66.7, rounded to 67, at (480 - 67) / 2 = 206. The cut
// of 1926 to 1920 would start at 3 but is expected at 2, an even column. 8000x1 would shrink to a
// height of 0.002 and must keep one row.
INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeFitRects,
    ::testing::Values(FitCase{1280, 720, 1920, 1080, FitMode::Fit, {0, 0, 1280, 720}, {0, 0, 1920, 1080}},
                      FitCase{1280, 720, 1920, 1080, FitMode::None, {0, 0, 1280, 720}, {320, 180, 1280, 720}},
                      FitCase{1921, 1080, 1920, 1080, FitMode::None, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
                      FitCase{1926, 1084, 1920, 1080, FitMode::None, {2, 2, 1920, 1080}, {0, 0, 1920, 1080}},
                      FitCase{720, 576, 1920, 1080, FitMode::Fit, {0, 0, 720, 576}, {285, 0, 1350, 1080}},
                      FitCase{1920, 200, 640, 480, FitMode::Fit, {0, 0, 1920, 200}, {0, 206, 640, 67}},
                      FitCase{720, 576, 1920, 1080, FitMode::Stretch, {0, 0, 720, 576}, {0, 0, 1920, 1080}},
                      FitCase{8000, 1, 16, 16, FitMode::Fit, {0, 0, 8000, 1}, {0, 7, 16, 1}}));

// Each row holds the factors for Y, Cb and Cr and then a constant, applied to samples scaled to
// 0..1. The expected factors are derived here from kr and kb, so the helper is checked against the
// definition and not against a copied table.
TEST(ComposeYccRows, TenBitFullRangeRec709) {
    const YccRows rows = yccToRgbRows(1, true, true);
    const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    // Ten-bit codes sit in the upper bits of 16-bit words, so code 1023 reads as 1023 * 64 /
    // 65535, slightly below 1. ys stretches that to exactly 1, and co is the neutral chroma code
    // 512 on the same scale.
    const double ys = 65535.0 / (1023.0 * 64.0), co = 128.0 * 4 * 64.0 / 65535.0;
    EXPECT_FLOAT_EQ(rows.r[0], static_cast<float>(ys));
    EXPECT_FLOAT_EQ(rows.g[0], static_cast<float>(ys));
    EXPECT_FLOAT_EQ(rows.r[2], static_cast<float>(2 * (1 - kr) * ys));
    EXPECT_FLOAT_EQ(rows.b[1], static_cast<float>(2 * (1 - kb) * ys));
    // Green follows from solving Y = kr * R + kg * G + kb * B for G, which is why both its chroma
    // factors are negative and divided by kg.
    EXPECT_FLOAT_EQ(rows.g[1], static_cast<float>(-2 * kb * (1 - kb) / kg * ys));
    EXPECT_FLOAT_EQ(rows.g[2], static_cast<float>(-2 * kr * (1 - kr) / kg * ys));
    // Red does not depend on Cb, nor blue on Cr; these must be exact zeros, not just small
    // numbers.
    EXPECT_EQ(rows.r[1], 0.0f);
    EXPECT_EQ(rows.b[2], 0.0f);
    // The constant cancels the neutral chroma, so it is minus the Cr factor times co. It is
    // compared with a tolerance because it is a product of rounded terms.
    EXPECT_NEAR(rows.r[3], -2 * (1 - kr) * ys * co, 1e-6);
    // Grey at code 1023 is white; the neutral chroma code 512 adds nothing.
    const double y = 1023 * 64 / 65535.0, c = 512 * 64 / 65535.0;
    for (const float* row : {rows.r, rows.g, rows.b}) EXPECT_NEAR(row[0] * y + row[1] * c + row[2] * c + row[3], 1.0, 1e-5);
}

TEST(ComposeYccRows, EightBitLimitedRange) {
    // Grey has no chroma, so white at 235 and black at 16 must hold for both matrices alike.
    for (int matrix : {0, 1}) {
        const YccRows rows = yccToRgbRows(matrix, false, false);
        auto apply = [&](const float* row, int y, int cb, int cr) {
            return row[0] * y / 255.0 + row[1] * cb / 255.0 + row[2] * cr / 255.0 + row[3];
        };
        for (const float* row : {rows.r, rows.g, rows.b}) {
            EXPECT_NEAR(apply(row, 235, 128, 128), 1.0, 1e-5);
            EXPECT_NEAR(apply(row, 16, 128, 128), 0.0, 1e-5);
        }
    }
}

// A UYVY picture from BGRA colours per pixel pair, 8-bit limited range.
std::vector<std::uint8_t> uyvyOf(int w, int h, unsigned seed, std::vector<std::uint8_t>* alpha = nullptr) {
    // Four bytes hold two pixels in the order Cb, Y0, Cr, Y1, so w must be even. The values are
    // random but repeatable for a given seed.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 2);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < px.size(); i += 4) {
        // Chroma covers 16 to 240 and luma 16 to 235, the limited range. Random combinations can
        // still give RGB outside 0..1, which exercises the clamp in uyvyPixel.
        px[i] = static_cast<std::uint8_t>(16 + rng() % 225);
        px[i + 1] = static_cast<std::uint8_t>(16 + rng() % 220);
        px[i + 2] = static_cast<std::uint8_t>(16 + rng() % 225);
        px[i + 3] = static_cast<std::uint8_t>(16 + rng() % 220);
    }
    // Alpha is one byte per pixel over the full 0..255. It is drawn after the colours, so the same
    // seed gives the same colour bytes with or without it.
    if (alpha) {
        alpha->resize(static_cast<std::size_t>(w) * h);
        for (auto& a : *alpha) a = static_cast<std::uint8_t>(rng());
    }
    return px;
}

// The straight formulas for one pixel of a UYVY(A) picture, 0..1.
ref::Rgba uyvyPixel(const std::vector<std::uint8_t>& px, const std::vector<std::uint8_t>* alpha, int w, int x, int y,
                    int matrix) {
    const YccRows rows = yccToRgbRows(matrix, false, false);
    // Both pixels of a pair share one chroma sample, taken as it is without interpolation. For x =
    // 5 the group is 5 / 2 = 2 and the odd position selects the second luma byte, t[3].
    const std::uint8_t* t = &px[(static_cast<std::size_t>(y) * (w / 2) + x / 2) * 4];
    const double Y = (x & 1 ? t[3] : t[1]) / 255.0, cb = t[0] / 255.0, cr = t[2] / 255.0;
    // The clamp comes before the multiplication by alpha; the other way round, an out-of-range
    // colour would slip through at low alpha and break the premultiplied form.
    auto apply = [&](const float* r) { return ref::sat(r[0] * Y + r[1] * cb + r[2] * cr + r[3]); };
    const double a = alpha ? (*alpha)[static_cast<std::size_t>(y) * w + x] / 255.0 : 1.0;
    return {apply(rows.b) * a, apply(rows.g) * a, apply(rows.r) * a, a};
}

// The frame only points at the caller's buffer, which must stay alive while the frame is used.
// bt709 = 0 goes with matrix 0 in the calls to uyvyPixel, so the two must change together.
scanout::InputVideoFrame inputFrame(PixelFormat format, int w, int h, const std::uint8_t* data, std::int64_t stride) {
    scanout::InputVideoFrame f;
    f.format = format;
    f.width = w;
    f.height = h;
    f.data = data;
    f.stride = stride;
    f.bt709 = 0;
    return f;
}

// A refused frame must leave the frame count alone, and an accepted one must raise it by exactly
// one.
TEST(ComposeSetPicture, OddWidthsAndBadFramesAreRefused) {
    auto s = surface(64, 32);
    // 8320 bytes are enough for each layout described below, including UYVA at 64 * 32 * 3 = 6144,
    // so the refusals come from the frame's fields and not from a short buffer.
    std::vector<std::uint8_t> px(65 * 4 * 32, 255);
    const auto frames = s->frameCount();
    EXPECT_FALSE(s->setPicture(inputFrame(PixelFormat::UYVY, 63, 32, px.data(), 128), FitMode::Fit));
    EXPECT_FALSE(s->setPicture(inputFrame(PixelFormat::UYVA, 63, 32, px.data(), 128), FitMode::Fit));
    EXPECT_FALSE(s->setPicture(inputFrame(PixelFormat::UYVY, 64, 32, nullptr, 128), FitMode::Fit));
    EXPECT_FALSE(s->setPicture(inputFrame(PixelFormat::UYVY, 64, 0, px.data(), 128), FitMode::Fit));
    EXPECT_FALSE(s->setPicture(inputFrame(PixelFormat::UYVY, 64, 32, px.data(), 100), FitMode::Fit)); // rows overlap
    auto shortAlpha = inputFrame(PixelFormat::UYVA, 64, 32, px.data(), 128);
    // 4096 colour bytes plus 64 * 31 = 1984 alpha bytes make 6080, one alpha row less than the
    // 6144 needed.
    shortAlpha.size = 32 * 128 + 64 * 31; // the alpha plane's last row missing
    EXPECT_FALSE(s->setPicture(shortAlpha, FitMode::Fit));
    EXPECT_EQ(s->frameCount(), frames);
    // BGRA of odd width is drawn.
    EXPECT_TRUE(s->setPicture(inputFrame(PixelFormat::BGRA, 63, 32, px.data(), 65 * 4), FitMode::Fit));
    EXPECT_EQ(s->frameCount(), frames + 1);
}

TEST(ComposeSetPicture, UyvaWithAlphaZeroDrawsNothing) {
    constexpr int w = 32, h = 16;
    // Packed UYVA is w * h * 2 colour bytes followed by w * h alpha bytes. Zero alpha must wipe
    // out the bright colour through premultiplication, and the bars around the unscaled picture
    // must be transparent too.
    std::vector<std::uint8_t> px(w * h * 3, 235); // bright colour, then the alpha plane
    std::fill(px.begin() + w * h * 2, px.end(), 0);
    for (FitMode fit : {FitMode::None, FitMode::Fit}) {
        auto s = surface(64, 32);
        ASSERT_TRUE(s->setPicture(inputFrame(PixelFormat::UYVA, w, h, px.data(), w * 2), fit));
        EXPECT_EQ(frameOf(*s), std::vector<std::uint8_t>(64 * 32 * 4, 0));
    }
}

TEST(ComposeSetPicture, OneToOneIsExactAndBarsFollowTheFormat) {
    constexpr int w = 32, h = 16, SW = 64, SH = 32;
    std::mt19937 rng(5);
    std::vector<std::uint8_t> bgra(w * h * 4);
    for (auto& b : bgra) b = static_cast<std::uint8_t>(rng() % 128);
    struct Case {
        PixelFormat format;
        bool opaque;
        int barAlpha;
    };
    // Bars are transparent for formats that carry alpha, and opaque black when the format has none
    // or the frame is flagged opaque.
    for (const Case c : {Case{PixelFormat::BGRA, false, 0}, Case{PixelFormat::BGRA, true, 255},
                         Case{PixelFormat::UYVY, false, 255}, Case{PixelFormat::UYVA, false, 0}}) {
        std::vector<std::uint8_t> alpha;
        std::vector<std::uint8_t> data =
            c.format == PixelFormat::BGRA ? bgra : uyvyOf(w, h, 6, c.format == PixelFormat::UYVA ? &alpha : nullptr);
        const std::int64_t stride = c.format == PixelFormat::BGRA ? w * 4 : w * 2;
        // The alpha plane follows the colour rows directly. For the other formats alpha is empty
        // and this adds nothing.
        data.insert(data.end(), alpha.begin(), alpha.end());
        auto s = surface(SW, SH);
        auto f = inputFrame(c.format, w, h, data.data(), stride);
        f.opaque = c.opaque;
        ASSERT_TRUE(s->setPicture(f, FitMode::None));
        const auto out = frameOf(*s);
        for (int y = 0; y < SH; ++y) {
            for (int x = 0; x < SW; ++x) {
                const std::uint8_t* o = &out[(y * SW + x) * 4];
                // Without scaling, 32x16 is centred in 64x32, so the picture starts at (64 - 32) /
                // 2 = 16 and (32 - 16) / 2 = 8.
                const int px = x - 16, py = y - 8;
                if (px < 0 || py < 0 || px >= w || py >= h) {
                    ASSERT_EQ(o[3], c.barAlpha) << x << "," << y;
                    ASSERT_EQ(o[0] | o[1] | o[2], 0);
                    continue;
                }
                if (c.format == PixelFormat::BGRA) {
                    const std::uint8_t* i = &bgra[(py * w + px) * 4];
                    ASSERT_EQ(o[0], i[0]);
                    ASSERT_EQ(o[2], i[2]);
                    // The opaque flag replaces only alpha; the colour bytes pass through unscaled.
                    ASSERT_EQ(o[3], c.opaque ? 255 : i[3]);
                } else {
                    const ref::Rgba e =
                        uyvyPixel(data, c.format == PixelFormat::UYVA ? &alpha : nullptr, w, px, py, 0);
                    for (int k = 0; k < 4; ++k) ASSERT_EQ(o[k], ref::to8(e[k])) << x << "," << y << " " << k;
                }
            }
        }
    }
}

// Alpha 128 / 255 is about 0.502, so 200 becomes 100.4, 100 becomes 50.2 and 50 becomes 25.1, each
// rounded to the nearest byte. The picture fills the surface one to one, so no filter disturbs the
// numbers.
TEST(ComposeSetPicture, StraightAlphaIsPremultiplied) {
    std::vector<std::uint8_t> px = solid(4, 2, {200, 100, 50, 128});
    auto s = surface(4, 2);
    auto f = inputFrame(PixelFormat::BGRA, 4, 2, px.data(), 16);
    f.straightAlpha = true;
    ASSERT_TRUE(s->setPicture(f, FitMode::Stretch));
    const auto out = frameOf(*s);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 50);
    EXPECT_EQ(out[2], 25);
    EXPECT_EQ(out[3], 128);
}

// The area filter of bilinear source values, straight from its definition.
std::vector<int> filtered(const std::function<ref::Rgba(int, int)>& pixel, int sw, int sh, const FitRects& r, int tw,
                          int th, ref::Rgba bar) {
    std::vector<int> out(static_cast<std::size_t>(tw) * th * 4);
    const double fx = static_cast<double>(r.source.width) / r.target.width;
    const double fy = static_cast<double>(r.source.height) / r.target.height;
    // Taps per axis, taken from the larger scale and used for both axes. Shrinking 200 to 64 gives
    // 3.125 and so 4 x 4 taps; enlarging gives one tap, which is plain bilinear filtering.
    const int n = static_cast<int>(std::clamp(std::ceil(std::max(fx, fy)), 1.0, 4.0));
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            ref::Rgba c = bar;
            if (x >= r.target.x && x < r.target.x + r.target.width && y >= r.target.y &&
                y < r.target.y + r.target.height) {
                // The bar colour must not leak into the sum, so it is cleared before the taps are
                // added.
                c = {0, 0, 0, 0};
                for (int j = 0; j < n; ++j) {
                    for (int i = 0; i < n; ++i) {
                        // Tap centres are spread evenly over the target pixel's footprint, and -
                        // 0.5 turns a position into an index of pixel centres. With fx = 2 and n =
                        // 2, the taps of the first target pixel land at 0 and 1, exactly on two
                        // source pixels.
                        const double sx = r.source.x + (x - r.target.x + (i + 0.5) / n) * fx - 0.5;
                        const double sy = r.source.y + (y - r.target.y + (j + 0.5) / n) * fy - 0.5;
                        const double ix = std::floor(sx), iy = std::floor(sy), wx = sx - ix, wy = sy - iy;
                        auto at = [&](double px, double py) {
                            // The clamp is to the whole picture, not to the source rectangle, so a
                            // region's edge may blend in its neighbours. A region starting at
                            // column 10 with fx = 2.5 and n = 3 has its first tap at 9.92, which
                            // reads a little of column 9.
                            return pixel(std::clamp(static_cast<int>(px), 0, sw - 1),
                                         std::clamp(static_cast<int>(py), 0, sh - 1));
                        };
                        const ref::Rgba a = at(ix, iy), b = at(ix + 1, iy), cc = at(ix, iy + 1), d = at(ix + 1, iy + 1);
                        for (int k = 0; k < 4; ++k) {
                            const double top = a[k] + (b[k] - a[k]) * wx, bottom = cc[k] + (d[k] - cc[k]) * wx;
                            c[k] += (top + (bottom - top) * wy) / (n * n);
                        }
                    }
                }
            }
            for (int k = 0; k < 4; ++k) out[(static_cast<std::size_t>(y) * tw + x) * 4 + k] = ref::to8(c[k]);
        }
    }
    return out;
}

// Reports only the largest difference, so one bad picture gives one message and not thousands. The
// byte index divided by 4 is the pixel, and the remainder is the channel in B, G, R, A order.
void expectWithin(const std::vector<std::uint8_t>& ours, const std::vector<int>& reference, int tolerance,
                  const char* what) {
    ASSERT_EQ(ours.size(), reference.size());
    int worst = 0;
    std::size_t where = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const int d = std::abs(ours[i] - reference[i]);
        if (d > worst) worst = d, where = i;
    }
    EXPECT_LE(worst, tolerance) << what << " at byte " << where << ": " << int(ours[where]) << " vs "
                                << reference[where];
}

// Both modes enlarge 40x30, so the reference uses a single bilinear tap. It blends pixels already
// converted to premultiplied RGB, not raw luma and chroma. One step of tolerance covers the
// difference between float and double rounding.
TEST(ComposeSetPicture, ScaledUyvaMatchesTheFormulas) {
    constexpr int w = 40, h = 30, SW = 64, SH = 32;
    std::vector<std::uint8_t> alpha;
    std::vector<std::uint8_t> data = uyvyOf(w, h, 7, &alpha);
    data.insert(data.end(), alpha.begin(), alpha.end());
    for (FitMode fit : {FitMode::Fit, FitMode::Stretch}) {
        auto s = surface(SW, SH);
        ASSERT_TRUE(s->setPicture(inputFrame(PixelFormat::UYVA, w, h, data.data(), w * 2), fit));
        const auto expected = filtered([&](int x, int y) { return uyvyPixel(data, &alpha, w, x, y, 0); }, w, h,
                                       fitRects(w, h, SW, SH, fit), SW, SH, {0, 0, 0, 0});
        expectWithin(frameOf(*s), expected, 1, "UYVA scaled");
    }
}

TEST(ComposeCapture, ShrunkCapturesMatchTheFormulas) {
    constexpr int w = 200, h = 90, SW = 64, SH = 32;
    std::mt19937 rng(8);
    std::vector<std::uint8_t> px(w * h * 4 + 64);
    for (auto& b : px) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i + 3 < px.size(); i += 4) px[i] = std::min(px[i], px[i + 3]);
    const CaptureTexture texture{px.data(), w, h, w * 4, true};
    ref::Image img{w, h, std::vector<std::uint8_t>(px.begin(), px.begin() + w * h * 4)};
    struct Case {
        CaptureRegion region;
        bool hasAlpha;
    };
    // A part of the texture with alpha, the whole texture stretched and flagged opaque, and a part
    // of a texture whose alpha is to be ignored.
    for (const Case c : {Case{{10, 5, 150, 80, FitMode::Fit, false}, true},
                         Case{{0, 0, 200, 90, FitMode::Stretch, true}, true},
                         Case{{7, 3, 190, 60, FitMode::Fit, false}, false}}) {
        auto s = surface(SW, SH);
        CaptureTexture t = texture;
        t.hasAlpha = c.hasAlpha;
        ASSERT_TRUE(s->setCaptureTexture(t, c.region));
        FitRects r;
        r.source = {c.region.x, c.region.y, c.region.width, c.region.height};
        // Only the target is taken from fitRects: its source starts at the region's own corner,
        // while the reference needs the region's place in the texture.
        r.target = fitRects(c.region.width, c.region.height, SW, SH, c.region.fit).target;
        const bool opaque = c.region.opaque || !c.hasAlpha;
        // The bars depend on the region's opaque flag alone. A texture without alpha therefore
        // gives an opaque picture between transparent bars.
        auto expected = filtered([&](int x, int y) { return img.load(x, y); }, w, h, r, SW, SH,
                                 {0, 0, 0, c.region.opaque ? 1.0 : 0.0});
        if (opaque) {
            for (int y = r.target.y; y < r.target.y + r.target.height; ++y) {
                // The reference filters the stored alpha, so it is overwritten afterwards, inside
                // the picture only. The colours stay as filtered.
                for (int x = r.target.x; x < r.target.x + r.target.width; ++x) expected[(y * SW + x) * 4 + 3] = 255;
            }
        }
        expectWithin(frameOf(*s), expected, 1, "capture");
    }
}

TEST(ComposeCapture, ARegionLargerThanTheSurfaceShowsItsCentre) {
    constexpr int w = 100, h = 60, SW = 64, SH = 32;
    std::vector<std::uint8_t> px(w * h * 4);
    for (int y = 0; y < h; ++y) {
        // Blue holds the column and green the row, so an output pixel tells which source pixel it
        // came from; 100 and 60 both fit in a byte.
        for (int x = 0; x < w; ++x) setPixel(px, w, x, y, {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 0, 255});
    }
    auto s = surface(SW, SH);
    // An empty region and a texture without pixels are refused.
    EXPECT_FALSE(s->setCaptureTexture({px.data(), w, h, w * 4, true}, {0, 0, 0, 60, FitMode::None, false}));
    EXPECT_FALSE(s->setCaptureTexture({nullptr, w, h, w * 4, true}, {0, 0, 100, 60, FitMode::None, false}));
    ASSERT_TRUE(s->setCaptureTexture({px.data(), w, h, w * 4, true}, {0, 0, 100, 60, FitMode::None, false}));
    const auto out = frameOf(*s);
    // Centred: target x = (64 - 100) / 2 = -18, y = (32 - 60) / 2 = -14.
    for (int y = 0; y < SH; ++y) {
        for (int x = 0; x < SW; ++x) {
            ASSERT_EQ(out[(y * SW + x) * 4], x + 18);
            ASSERT_EQ(out[(y * SW + x) * 4 + 1], y + 14);
        }
    }
}

} // namespace
} // namespace qn::capture
