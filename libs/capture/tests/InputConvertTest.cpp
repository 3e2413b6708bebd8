// What a pushed frame looks like on the surface: placement, bars, scaling,
// colour tables and alpha.

#include <gtest/gtest.h>

#include "InputFrames.h"

namespace qn::capture {
namespace {

using namespace test;
using scanout::FitMode;

// Pushes one frame into a W x H synchroniser and returns the surface's bytes.
std::vector<std::uint8_t> shown(const scanout::InputVideoFrame& frame, int W, int H, FitMode fit,
                                bool nearSize = false, unsigned hardwareThreads = 16,
                                FrameSync::Rect* rect = nullptr) {
    ManualTime time;
    FrameSync sync(W, H, fit, frame.rate, false, time, hardwareThreads);
    sync.nearSizeUnscaled = nearSize;
    auto surface = test::surface(W, H);
    sync.push(frame);
    EXPECT_TRUE(sync.pick(*surface, false));
    if (rect) *rect = sync.pictureRect();
    return frameBytes(*surface);
}

constexpr Bgra kRed{0, 0, 200, 255};
constexpr Bgra kNone{0, 0, 0, 0};

struct PlacementCase {
    const char* name;
    int w, h;
    FitMode fit;
    int x0, y0, dw, dh; // where the picture lands in 1920 x 1080
};

const PlacementCase kPlacement[] = {
    {"720p_fit_fills", 1280, 720, FitMode::Fit, 0, 0, 1920, 1080},
    {"1080_same_size", 1920, 1080, FitMode::Fit, 0, 0, 1920, 1080},
    {"576_fit_pillarbox", 720, 576, FitMode::Fit, 285, 0, 1350, 1080},
    {"576_none_centred", 720, 576, FitMode::None, 600, 252, 720, 576},
    {"576_stretch_fills", 720, 576, FitMode::Stretch, 0, 0, 1920, 1080},
    {"wide_fit_letterbox", 1920, 540, FitMode::Fit, 0, 270, 1920, 540},
};

class Placement : public ::testing::TestWithParam<PlacementCase> {};

// Inside the rectangle the colour, outside transparent black, edge pixels included.
TEST_P(Placement, PictureAndBars) {
    const PlacementCase& c = GetParam();
    OwnedFrame f = bgraFrame(c.w, c.h, kRed);
    const auto px = shown(f.frame, 1920, 1080, c.fit);
    const int xs[] = {0, c.x0 - 1, c.x0, c.x0 + c.dw - 1, c.x0 + c.dw, 1919};
    const int ys[] = {0, c.y0 - 1, c.y0, c.y0 + c.dh / 2, c.y0 + c.dh - 1, c.y0 + c.dh, 1079};
    for (int y : ys) {
        for (int x : xs) {
            if (x < 0 || x >= 1920 || y < 0 || y >= 1080) continue;
            const bool inside = x >= c.x0 && x < c.x0 + c.dw && y >= c.y0 && y < c.y0 + c.dh;
            EXPECT_EQ(pixelAt(px, 1920, x, y), inside ? kRed : kNone) << "x " << x << " y " << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(InputConvert, Placement, ::testing::ValuesIn(kPlacement),
                         [](const auto& param) { return std::string(param.param.name); });

// With none, a larger frame is cut around its centre: 3840 x 2160 from column 960, row 540.
TEST(InputConvert, NoneCutsTheCentre) {
    OwnedFrame f = bgraFrame(3840, 2160, kRed);
    setPixel(f.pixels, 3840, 960, 540, {1, 2, 3, 255});
    setPixel(f.pixels, 3840, 960 + 1919, 540 + 1079, {4, 5, 6, 255});
    const auto px = shown(f.frame, 1920, 1080, FitMode::None);
    EXPECT_EQ(pixelAt(px, 1920, 0, 0), (Bgra{1, 2, 3, 255}));
    EXPECT_EQ(pixelAt(px, 1920, 1919, 1079), (Bgra{4, 5, 6, 255}));
    EXPECT_EQ(pixelAt(px, 1920, 1, 0), kRed);
}

// The near-size rule: a picture at most 3 narrower and 1 lower is drawn 1:1 and centred.
TEST(InputConvert, NearSizesAreDrawnUnscaled) {
    struct Case {
        int w, h;
        FrameSync::Rect rect;
    };
    const Case cases[] = {
        {1918, 1080, {1, 0, 1918, 1080}},
        {1917, 1079, {1, 0, 1917, 1079}},
        {1916, 1080, {0, 0, 1920, 1080}}, // 4 narrower: stretched
        {1920, 1080, {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", c.w, c.h));
        OwnedFrame f = bgraFrame(c.w, c.h, kRed);
        setPixel(f.pixels, c.w, 0, 0, {9, 9, 9, 255});
        FrameSync::Rect rect;
        const auto px = shown(f.frame, 1920, 1080, FitMode::Stretch, true, 16, &rect);
        EXPECT_EQ(rect, c.rect);
        // The marked first pixel lands 1:1 at the rectangle's corner.
        EXPECT_EQ(pixelAt(px, 1920, c.rect.x, c.rect.y), (Bgra{9, 9, 9, 255}));
        if (c.rect.x > 0) {
            EXPECT_EQ(pixelAt(px, 1920, 0, 0), kNone);
        }
        if (c.rect.width == c.w) {
            EXPECT_EQ(pixelAt(px, 1920, c.rect.x + 1, c.rect.y), kRed);
        }
    }
    // Without the setting the same frame is stretched over the whole frame.
    OwnedFrame f = bgraFrame(1918, 1080, kRed);
    FrameSync::Rect rect;
    const auto px = shown(f.frame, 1920, 1080, FitMode::Stretch, false, 16, &rect);
    EXPECT_EQ(rect, (FrameSync::Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(pixelAt(px, 1920, 0, 0), kRed);
}

// An interlaced frame scaled down keeps its fields apart: 540 rows per field into 360.
TEST(InputConvert, InterlacedFramesScalePerField) {
    OwnedFrame f = bgraFrame(1920, 1080, {200, 200, 200, 255});
    for (int y = 1; y < 1080; y += 2)
        std::fill_n(f.pixels.begin() + static_cast<std::ptrdiff_t>(y) * 1920 * 4, 1920 * 4, std::uint8_t{0});
    for (int y = 1; y < 1080; y += 2)
        for (int x = 0; x < 1920; ++x) f.pixels[(static_cast<std::size_t>(y) * 1920 + x) * 4 + 3] = 255;
    f.frame.interlaced = true;
    const auto px = shown(f.frame, 1280, 720, FitMode::Stretch);
    for (int y : {0, 2, 358, 718}) EXPECT_EQ(pixelAt(px, 1280, 640, y), (Bgra{200, 200, 200, 255})) << y;
    for (int y : {1, 3, 359, 719}) EXPECT_EQ(pixelAt(px, 1280, 640, y), (Bgra{0, 0, 0, 255})) << y;
    // The same frame marked progressive blends neighbouring rows.
    f.frame.interlaced = false;
    const auto blended = shown(f.frame, 1280, 720, FitMode::Stretch);
    EXPECT_NE(pixelAt(blended, 1280, 640, 1), (Bgra{0, 0, 0, 255}));
}

// A frame of a single row has no second field: it is scaled as one picture,
// every output row from that row. Two rows are still one per field.
struct ShortFieldCase {
    const char* name;
    int w, h;
    bool uyvy;
    int W, H;
};

const ShortFieldCase kShortFields[] = {
    {"uyvy_4096x1_into_1080", 4096, 1, true, 1920, 1080},
    {"bgra_16x1_into_16x4", 16, 1, false, 16, 4},
    {"bgra_1x1_into_16x3", 1, 1, false, 16, 3},
};

class ShortFields : public ::testing::TestWithParam<ShortFieldCase> {};

TEST_P(ShortFields, OneRowFillsEveryRow) {
    const ShortFieldCase& c = GetParam();
    constexpr Bgra kWhite{255, 255, 255, 255};
    OwnedFrame f = c.uyvy ? uyvyFrame(c.w, c.h, 235, 128, 128) : bgraFrame(c.w, c.h, kWhite);
    f.frame.interlaced = true;
    const auto px = shown(f.frame, c.W, c.H, FitMode::Stretch);
    for (int y = 0; y < c.H; ++y)
        for (int x : {0, c.W / 2, c.W - 1}) ASSERT_EQ(pixelAt(px, c.W, x, y), kWhite) << "x " << x << " y " << y;
}

INSTANTIATE_TEST_SUITE_P(InputConvert, ShortFields, ::testing::ValuesIn(kShortFields),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(InputConvert, TwoRowInterlacedFrameKeepsItsFields) {
    OwnedFrame f = bgraFrame(16, 2, {200, 200, 200, 255});
    for (int x = 0; x < 16; ++x) setPixel(f.pixels, 16, x, 1, {0, 0, 0, 255});
    f.frame.interlaced = true;
    const auto px = shown(f.frame, 16, 6, FitMode::Stretch);
    for (int y = 0; y < 6; ++y)
        EXPECT_EQ(pixelAt(px, 16, 8, y), y % 2 ? (Bgra{0, 0, 0, 255}) : (Bgra{200, 200, 200, 255})) << y;
}

// Bilinear scaling: a horizontal ramp doubled in width stays a ramp.
TEST(InputConvert, ScalingInterpolatesBetweenColumns) {
    OwnedFrame f = bgraFrame(8, 4, {0, 0, 0, 255});
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 4; ++y) setPixel(f.pixels, 8, x, y, {static_cast<std::uint8_t>(x * 32), 0, 0, 255});
    const auto px = shown(f.frame, 16, 4, FitMode::Stretch);
    // Output column x samples u = (x + 0.5) / 2 - 0.5.
    const int expected[] = {0, 8, 24, 40, 56, 72, 88, 104, 120, 136, 152, 168, 184, 200, 216, 224};
    for (int x = 0; x < 16; ++x) EXPECT_EQ(pixelAt(px, 16, x, 1).b, expected[x]) << x;
}

struct ColourCase {
    const char* name;
    std::uint8_t y, cb, cr;
    int bt709;
    Bgra expected;
};

const ColourCase kColours[] = {
    {"black_709", 16, 128, 128, 1, {0, 0, 0, 255}},
    {"white_709", 235, 128, 128, 1, {255, 255, 255, 255}},
    {"black_601", 16, 128, 128, 0, {0, 0, 0, 255}},
    {"white_601", 235, 128, 128, 0, {255, 255, 255, 255}},
    {"below_black_clamps", 0, 128, 128, 1, {0, 0, 0, 255}},
    // Pure red in limited range: 709 (63, 102, 240), 601 (81, 90, 240).
    {"red_709", 63, 102, 240, 1, {0, 0, 255, 255}},
    {"red_601", 81, 90, 240, 0, {0, 0, 255, 255}},
};

class Colours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colours, UyvyTable) {
    const ColourCase& c = GetParam();
    OwnedFrame f = uyvyFrame(16, 4, c.y, c.cb, c.cr, c.bt709);
    const Bgra got = pixelAt(shown(f.frame, 16, 4, FitMode::Stretch), 16, 5, 2);
    EXPECT_NEAR(got.b, c.expected.b, 1);
    EXPECT_NEAR(got.g, c.expected.g, 1);
    EXPECT_NEAR(got.r, c.expected.r, 1);
    EXPECT_EQ(got.a, c.expected.a);
}

INSTANTIATE_TEST_SUITE_P(InputConvert, Colours, ::testing::ValuesIn(kColours),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(InputConvert, AlphaHandling) {
    // Straight BGRA is premultiplied.
    OwnedFrame straight = bgraFrame(16, 4, {200, 100, 50, 128});
    straight.frame.straightAlpha = true;
    EXPECT_EQ(pixelAt(shown(straight.frame, 16, 4, FitMode::Stretch), 16, 3, 1), (Bgra{100, 50, 25, 128}));
    // Opaque ignores the alpha byte.
    OwnedFrame opaque = bgraFrame(16, 4, {200, 100, 50, 7});
    opaque.frame.opaque = true;
    EXPECT_EQ(pixelAt(shown(opaque.frame, 16, 4, FitMode::Stretch), 16, 3, 1), (Bgra{200, 100, 50, 255}));
    // Premultiplied BGRA passes unchanged.
    OwnedFrame premultiplied = bgraFrame(16, 4, {20, 10, 5, 128});
    EXPECT_EQ(pixelAt(shown(premultiplied.frame, 16, 4, FitMode::Stretch), 16, 3, 1), (Bgra{20, 10, 5, 128}));
    // UYVA with an alpha plane of 0 is fully transparent.
    OwnedFrame clear = uyvyFrame(16, 4, 235, 128, 128, 1, 0);
    for (std::uint8_t b : shown(clear.frame, 16, 4, FitMode::Stretch)) ASSERT_EQ(b, 0);
    // UYVA half alpha: white premultiplied to 128.
    OwnedFrame half = uyvyFrame(16, 4, 235, 128, 128, 1, 128);
    EXPECT_EQ(pixelAt(shown(half.frame, 16, 4, FitMode::Stretch), 16, 3, 1), (Bgra{128, 128, 128, 128}));
}

// One worker or four: the same bytes, scaled and unscaled, odd widths included.
TEST(InputConvert, WorkerCountDoesNotChangeTheResult) {
    OwnedFrame f = uyvyFrame(719, 577, 100, 90, 160, 0);
    for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    for (const FitMode fit : {FitMode::Fit, FitMode::None, FitMode::Stretch}) {
        const auto one = shown(f.frame, 1280, 720, fit, false, 4);
        const auto four = shown(f.frame, 1280, 720, fit, false, 16);
        EXPECT_TRUE(one == four) << static_cast<int>(fit);
    }
}

} // namespace
} // namespace qn::capture
