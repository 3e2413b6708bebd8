/*
 * Checks the preview converter through the bytes it returns: size limits, the checkerboard behind
 * transparency, premultiplied colour and the area filter. Each test makes a surface, writes pixels
 * to it where the picture matters, calls preview with a wanted size and a checker flag, and
 * compares the result's view and BGRA bytes. The pixel helpers rely on tightly packed rows.
 */
#include <gtest/gtest.h>

#include "TestPictures.h"

namespace qn::capture {
namespace {

using namespace test;

struct SizeCase {
    int askWidth, askHeight, width, height;
};

TEST(Preview, SizeIsLimitedToSixteenAndTheSurface) {
    auto s = surface(1920, 1080);
    // Each side is clamped by itself, so the aspect ratio may change: 4000x3000 becomes 1920x1080,
    // and 17x9 keeps its width but gets height 16.
    const SizeCase cases[] = {
        {8, 8, 16, 16}, {4000, 3000, 1920, 1080}, {480, 270, 480, 270}, {17, 9, 17, 16}, {-5, 0, 16, 16},
    };
    for (const auto& c : cases) {
        const auto out = preview(*s, c.askWidth, c.askHeight, false);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.view.format, scanout::PixelFormat::BGRA);
        EXPECT_EQ(out.view.width, c.width) << c.askWidth;
        EXPECT_EQ(out.view.height, c.height) << c.askHeight;
        EXPECT_EQ(out.view.stride, static_cast<std::size_t>(c.width) * 4);
        EXPECT_EQ(out.view.size, static_cast<std::size_t>(c.width) * c.height * 4);
        EXPECT_EQ(out.view.frameNumber, 0u);
    }
}

// Indexes by width instead of stride, which holds because the size test pins stride to width * 4.
// The pointer is valid only as long as c.
const std::uint8_t* at(const Converted& c, int x, int y) { return &c.bytes[(y * c.view.width + x) * 4]; }

void expectPixel(const std::uint8_t* p, Bgra c, const std::string& where) {
    EXPECT_EQ(p[0], c.b) << where;
    EXPECT_EQ(p[1], c.g) << where;
    EXPECT_EQ(p[2], c.r) << where;
    EXPECT_EQ(p[3], c.a) << where;
}

// Cells of max(6, width / 80): the lighter grey where the cell sum is even.
TEST(Preview, CheckerCellsFollowThePreviewWidth) {
    auto s = surface(1920, 1080); // transparent
    const Bgra even{97, 92, 92, 255}, odd{66, 61, 61, 255};
    for (int width : {480, 960}) {
        const int cell = width == 480 ? 6 : 12;
        const auto out = preview(*s, width, width * 9 / 16, true);
        ASSERT_TRUE(out.ok);
        const std::string w = std::to_string(width);
        expectPixel(at(out, 0, 0), even, w);
        expectPixel(at(out, cell - 1, cell - 1), even, w);
        expectPixel(at(out, cell, 0), odd, w);
        expectPixel(at(out, 0, cell), odd, w);
        expectPixel(at(out, cell, cell), even, w);
    }
    // Without the checkerboard transparency is black.
    expectPixel(at(preview(*s, 480, 270, false), 7, 3), {0, 0, 0, 255}, "black");
}

// The area filter keeps a flat picture flat; premultiplied colour is the
// picture over black, alpha is always 255, the checker shows through by (1 - alpha).
TEST(Preview, FlatPictureStaysFlatAndOpaque) {
    auto s = surface(1920, 1080);
    const auto px = solid(1920, 1080, {30, 60, 90, 128});
    s->writePixels(px.data(), 1920, 1080, 1920 * 4);
    const auto plain = preview(*s, 480, 270, false);
    const auto checked = preview(*s, 480, 270, true);
    const float cover = 1.0f - 128.0f / 255.0f;
    // With alpha 128, cover is 127/255. Blue is 30 + 48.26, rounded to 78; green is 60 + 45.72,
    // giving 106; red is 90 + 45.72, giving 136. The picture's colour is not scaled by alpha again
    // because it is already premultiplied.
    const Bgra over{static_cast<std::uint8_t>(30 + cover * 0.38f * 255 + 0.5f),
                    static_cast<std::uint8_t>(60 + cover * 0.36f * 255 + 0.5f),
                    static_cast<std::uint8_t>(90 + cover * 0.36f * 255 + 0.5f), 255};
    for (int y = 0; y < 270; y += 7) {
        for (int x = 0; x < 480; x += 5) {
            expectPixel(at(plain, x, y), {30, 60, 90, 255}, fmt::format("{},{}", x, y));
        }
    }
    expectPixel(at(checked, 0, 0), over, "over checker");
}

// Alternating black and white columns halved average to mid grey; at full
// size the picture comes back unchanged.
TEST(Preview, AreaFilterAveragesAndFullSizeIsExact) {
    auto s = surface(64, 16);
    auto px = solid(64, 16, {0, 0, 0, 255});
    for (int y = 0; y < 16; ++y) {
        for (int x = 1; x < 64; x += 2) setPixel(px, 64, x, y, {255, 255, 255, 255});
    }
    setPixel(px, 64, 10, 3, {1, 2, 3, 255});
    s->writePixels(px.data(), 64, 16, 64 * 4);
    const auto half = preview(*s, 32, 16, false);
    // Each output pixel mixes one column of 0 and one of 255, and 127.5 rounds up to 128. Column 5
    // is left out because it covers source columns 10 and 11, where the odd pixel was set.
    for (int x = 0; x < 32; ++x) {
        if (x != 5) expectPixel(at(half, x, 8), {128, 128, 128, 255}, std::to_string(x));
    }
    const auto full = preview(*s, 64, 16, false);
    EXPECT_EQ(full.bytes, px);
}

} // namespace
} // namespace qn::capture
