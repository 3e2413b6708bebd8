#include <gtest/gtest.h>

#include <algorithm>

#include "Kernels.h"
#include "TestPictures.h"

namespace qn::capture {
namespace {

using namespace test;

struct Window {
    int width, height;
    std::vector<std::uint8_t> px;
    Window(int w, int h) : width(w), height(h), px(static_cast<std::size_t>(w) * h * 4, 7) {}
    const std::uint8_t* at(int x, int y) const { return &px[(y * width + x) * 4]; }
};

void expectPixel(const std::uint8_t* p, Bgra c, const std::string& where) {
    EXPECT_EQ(p[0], c.b) << where;
    EXPECT_EQ(p[1], c.g) << where;
    EXPECT_EQ(p[2], c.r) << where;
    EXPECT_EQ(p[3], c.a) << where;
}

Window display(const std::vector<std::uint8_t>& src, int sw, int sh, const DisplayParams& p) {
    Window win(p.width, p.height);
    ResampleScratch scratch;
    displayPicture({src.data(), sw, sh, static_cast<std::size_t>(sw) * 4}, p, win.px.data(),
                   static_cast<std::size_t>(p.width) * 4, scratch, nullptr);
    return win;
}

// A picture at its own size inside the area: exact inside, over the
// background colour; the background around it; always opaque.
TEST(DisplayKernel, PictureOverBackgroundWithCrop) {
    auto src = solid(4, 2, {0, 0, 255, 255});
    setPixel(src, 4, 1, 0, {0, 0, 0, 0}); // transparent: the background shows
    setPixel(src, 4, 2, 1, {40, 50, 60, 255});
    DisplayParams p;
    p.width = 8;
    p.height = 4;
    p.picX = 3;
    p.picY = 1;
    p.picWidth = 4;
    p.picHeight = 2;
    p.cropX = 1; // the window starts one pixel into the area
    p.background[0] = 0.0f;
    p.background[1] = 1.0f;
    p.background[2] = 0.0f;
    const auto win = display(src, 4, 2, p);
    const Bgra green{0, 255, 0, 255};
    expectPixel(win.at(0, 0), green, "above");
    expectPixel(win.at(1, 1), green, "left of the picture");
    expectPixel(win.at(2, 1), {0, 0, 255, 255}, "picture 0,0");
    expectPixel(win.at(3, 1), green, "transparent picture pixel");
    expectPixel(win.at(4, 2), {40, 50, 60, 255}, "picture 2,1");
    expectPixel(win.at(6, 2), green, "right of the picture");
    expectPixel(win.at(7, 3), green, "below");
}

// Checker cells of max(6, picture width / 80) counted from the picture's
// corner; black bars around it.
TEST(DisplayKernel, CheckerCellsFollowThePictureWidth) {
    const Bgra even{97, 92, 92, 255}, odd{66, 61, 61, 255};
    for (int width : {480, 1920}) {
        const int cell = width == 480 ? 6 : 24;
        const auto src = solid(width, 4, {0, 0, 0, 0});
        DisplayParams p;
        p.width = width + 10;
        p.height = 4;
        p.picX = 10;
        p.picWidth = width;
        p.picHeight = 4;
        p.background[0] = 1.0f;
        p.checker = true;
        const auto win = display(src, width, 4, p);
        const std::string w = std::to_string(width);
        expectPixel(win.at(9, 0), {0, 0, 0, 255}, w + " bar");
        expectPixel(win.at(10, 0), even, w);
        expectPixel(win.at(10 + cell - 1, 3), even, w);
        expectPixel(win.at(10 + cell, 0), odd, w);
    }
}

// A picture shown at half size is area-filtered like the preview.
TEST(DisplayKernel, ShrinkAveragesAndEmptyPictureShowsBackground) {
    auto src = solid(8, 2, {0, 0, 0, 255});
    for (int x = 1; x < 8; x += 2) {
        setPixel(src, 8, x, 0, {255, 255, 255, 255});
        setPixel(src, 8, x, 1, {255, 255, 255, 255});
    }
    DisplayParams p;
    p.width = 4;
    p.height = 1;
    p.picWidth = 4;
    p.picHeight = 1;
    const auto win = display(src, 8, 2, p);
    for (int x = 0; x < 4; ++x) expectPixel(win.at(x, 0), {128, 128, 128, 255}, std::to_string(x));

    p.picWidth = 0;
    p.background[2] = 1.0f;
    const auto empty = display(src, 8, 2, p);
    expectPixel(empty.at(2, 0), {255, 0, 0, 255}, "background");
}

// A picture shown at its own size is copied, not filtered, and must give the
// filter's pixels: opaque, clear, half-covered and clear-but-coloured pixels
// and long clear runs,
// over a colour or the checkerboard, with the window anywhere over the area.
TEST(DisplayKernel, SameSizeCopyGivesTheFilteredPixels) {
    struct Case {
        const char* name;
        int sw, sh;           // picture; its width sets the checker cell (6 or 12)
        int width, height;    // window
        int cropX, cropY;     // where the window starts in the area
        int picX, picY;       // where the picture lies in the area
        bool checker;
    };
    const Case cases[] = {
        {"whole picture over a colour", 96, 20, 96, 20, 0, 0, 0, 0, false},
        {"whole picture over the checker", 96, 20, 96, 20, 0, 0, 0, 0, true},
        {"bars around, checker", 96, 20, 120, 30, 0, 0, 12, 5, true},
        {"window starts inside a cell", 960, 14, 500, 14, 9, 3, 0, 0, true},
        {"window starts inside a cell, colour", 960, 14, 500, 14, 9, 3, 0, 0, false},
        {"picture partly left of and above the window", 96, 20, 80, 16, 30, 8, 10, 2, true},
        {"picture beyond the window's right edge", 96, 20, 64, 20, 0, 0, 20, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> src(static_cast<std::size_t>(c.sw) * c.sh * 4);
        std::uint32_t seed = 12345;
        auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 24; };
        for (std::size_t i = 0; i < src.size(); i += 4) {
            const std::uint32_t kind = next() % 5;
            const std::uint32_t a = kind == 0 ? 255 : kind == 1 ? 0 : kind == 2 ? 254 : next();
            for (int k = 0; k < 3; ++k) src[i + k] = static_cast<std::uint8_t>(a == 0 ? 0 : next() % (a + 1));
            if (kind == 4) src[i] = static_cast<std::uint8_t>(next()); // coloured light over clear: added
            src[i + 3] = static_cast<std::uint8_t>(a);
        }
        // Every third row clear but for one pixel: long clear runs over many cells.
        for (int y = 0; y < c.sh; y += 3) {
            std::fill_n(src.begin() + static_cast<std::ptrdiff_t>(y) * c.sw * 4, c.sw * 4, 0);
            src[(static_cast<std::size_t>(y) * c.sw + c.sw / 2) * 4 + 3] = 255;
        }
        DisplayParams p;
        p.width = c.width;
        p.height = c.height;
        p.cropX = c.cropX;
        p.cropY = c.cropY;
        p.picX = c.picX;
        p.picY = c.picY;
        p.picWidth = c.sw;
        p.picHeight = c.sh;
        p.background[0] = 0.3f;
        p.background[1] = 0.55f;
        p.background[2] = 0.9f;
        p.checker = c.checker;
        const Picture picture{src.data(), c.sw, c.sh, static_cast<std::size_t>(c.sw) * 4};
        Window copied(c.width, c.height), filtered(c.width, c.height);
        ResampleScratch scratch;
        displayPicture(picture, p, copied.px.data(), static_cast<std::size_t>(c.width) * 4, scratch, nullptr);
        displayFiltered(picture, p, filtered.px.data(), static_cast<std::size_t>(c.width) * 4, scratch, nullptr);
        const auto diff = std::mismatch(copied.px.begin(), copied.px.end(), filtered.px.begin());
        EXPECT_TRUE(diff.first == copied.px.end())
            << c.name << ": pixel " << (diff.first - copied.px.begin()) / 4 << " byte "
            << (diff.first - copied.px.begin()) % 4 << ": copy " << int(*diff.first) << " filter "
            << int(*diff.second);
    }
}

} // namespace
} // namespace qn::capture
