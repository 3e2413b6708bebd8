#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "TestPictures.h"
#include "linux/CpuFrameSurface.h"

namespace qn::capture {
namespace {

using namespace test;
using scanout::FrameFormat;
using scanout::PixelFormat;

struct BadSize {
    int width;
    int height;
    const char* error;
};

TEST(FrameSurface, FactoryRefusesInvalidSizes) {
    const char* kMultiple = "invalid surface parameters (width must be a multiple of 4)";
    const char* kTooLarge = "invalid surface parameters (at most 16384 pixels in either direction)";
    const BadSize cases[] = {
        {1918, 1080, kMultiple}, {2, 1080, kMultiple},   {1920, 1, kMultiple},     {0, 0, kMultiple},
        {-4, 8, kMultiple},      {16388, 8, kTooLarge},  {8, 16385, kTooLarge},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(createFrameSurface(context(), c.width, c.height, false, &error)) << c.width << "x" << c.height;
        EXPECT_EQ(error, c.error) << c.width << "x" << c.height;
    }
    std::string error;
    EXPECT_FALSE(createFrameSurface(nullptr, 8, 8, false, &error));
    EXPECT_EQ(error, kMultiple);
    EXPECT_FALSE(createFrameSurface(context(), 1918, 2, false, nullptr));

    auto smallest = createFrameSurface(context(), 4, 2, false, &error);
    ASSERT_TRUE(smallest);
    EXPECT_EQ(smallest->width(), 4);
    EXPECT_EQ(smallest->height(), 2);
    EXPECT_TRUE(createFrameSurface(context(), 16384, 2, false, &error));
}

TEST(FrameSurface, StartsTransparentBlackAndCountsPictures) {
    auto s = surface(8, 4);
    EXPECT_EQ(s->frameCount(), 0u);
    auto out = convert(*s, {PixelFormat::BGRA}, {false, 0, -1});
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(out.bytes, std::vector<std::uint8_t>(8 * 4 * 4, 0));

    const auto px = solid(8, 4, {10, 20, 30, 40});
    EXPECT_TRUE(s->writePixels(px.data(), 8, 4, 32));
    EXPECT_EQ(s->frameCount(), 1u);
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}).bytes, px);
    s->clear();
    EXPECT_EQ(s->frameCount(), 2u);
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}).bytes, std::vector<std::uint8_t>(8 * 4 * 4, 0));
}

// A larger paint is cut to the surface; a smaller one (odd width, its own
// stride) leaves the rest of the frame as it was.
TEST(FrameSurface, WritePixelsCutsAndKeepsTheRest) {
    auto s = surface(8, 4);
    const auto big = solid(12, 6, {1, 2, 3, 255});
    ASSERT_TRUE(s->writePixels(big.data(), 12, 6, 12 * 4));
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}).bytes, solid(8, 4, {1, 2, 3, 255}));

    const auto small = solid(6, 3, {9, 9, 9, 9}); // 5 pixels used of each 6-pixel row
    ASSERT_TRUE(s->writePixels(small.data(), 5, 3, 6 * 4));
    const auto out = convert(*s, {PixelFormat::BGRA}).bytes;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            const std::uint8_t* p = &out[(y * 8 + x) * 4];
            const bool painted = x < 5 && y < 3;
            EXPECT_EQ(p[0], painted ? 9 : 1) << x << "," << y;
            EXPECT_EQ(p[3], painted ? 9 : 255) << x << "," << y;
        }
    }
}

// A picture drawn by a fit, a capture or a composition leaves the frame in its
// other form: the first paint after it starts from transparent black, the
// next one keeps what that paint left.
TEST(FrameSurface, FirstPaintAfterADrawnPictureStartsCleared) {
    const auto picture = solid(8, 4, {50, 100, 150, 255});
    const std::vector<std::uint8_t> uyvy(8 * 4 * 2, 128);
    struct Case {
        const char* name;
        std::function<bool(FrameSurface&)> draw;
    };
    const Case cases[] = {
        {"setPicture",
         [&](FrameSurface& s) {
             scanout::InputVideoFrame f;
             f.format = PixelFormat::BGRA;
             f.width = 8;
             f.height = 4;
             f.stride = 32;
             f.data = picture.data();
             return s.setPicture(f, scanout::FitMode::Stretch);
         }},
        {"setPicture_uyvy",
         [&](FrameSurface& s) {
             scanout::InputVideoFrame f;
             f.format = PixelFormat::UYVY;
             f.width = 8;
             f.height = 4;
             f.stride = 16;
             f.data = uyvy.data();
             return s.setPicture(f, scanout::FitMode::Fit);
         }},
        {"setCaptureTexture",
         [&](FrameSurface& s) {
             const CaptureTexture t{picture.data(), 8, 4, 32, true};
             return s.setCaptureTexture(t, CaptureRegion{0, 0, 8, 4, scanout::FitMode::Stretch, false});
         }},
        {"composeFrom",
         [&](FrameSurface& s) {
             auto page = surface(8, 4);
             page->writePixels(picture.data(), 8, 4, 32);
             const PlacedLayer whole;
             return s.composeFrom(page.get(), &whole, 1);
         }},
        {"compose",
         [&](FrameSurface& s) {
             auto a = surface(8, 4);
             auto b = surface(8, 4);
             a->writePixels(picture.data(), 8, 4, 32);
             return s.compose(a.get(), b.get(), TransitionParams{}, nullptr, 0);
         }},
    };
    const auto small = solid(2, 1, {9, 9, 9, 9});
    const auto wide = solid(3, 2, {7, 7, 7, 7});
    for (const Case& c : cases) {
        auto s = surface(8, 4);
        ASSERT_TRUE(c.draw(*s)) << c.name;
        ASSERT_NE(convert(*s, {PixelFormat::BGRA}).bytes, solid(8, 4, {0, 0, 0, 0})) << c.name;
        ASSERT_TRUE(s->writePixels(small.data(), 2, 1, 8)) << c.name;
        auto expected = solid(8, 4, {0, 0, 0, 0});
        for (int x = 0; x < 2; ++x) setPixel(expected, 8, x, 0, {9, 9, 9, 9});
        EXPECT_EQ(convert(*s, {PixelFormat::BGRA}).bytes, expected) << c.name;
        ASSERT_TRUE(s->writePixels(wide.data(), 3, 2, 12)) << c.name;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) setPixel(expected, 8, x, y, {7, 7, 7, 7});
        EXPECT_EQ(convert(*s, {PixelFormat::BGRA}).bytes, expected) << c.name;
    }
}

TEST(FrameSurface, WritePixelsRefusesWhatItCannotRead) {
    auto s = surface(8, 4);
    const auto px = solid(8, 4, {1, 1, 1, 1});
    EXPECT_FALSE(s->writePixels(nullptr, 8, 4, 32));
    EXPECT_FALSE(s->writePixels(px.data(), 0, 4, 32));
    EXPECT_FALSE(s->writePixels(px.data(), 8, -1, 32));
    // Rows shorter than the stride would overlap and run past the picture.
    EXPECT_FALSE(s->writePixels(px.data(), 8, 4, 16));
    EXPECT_EQ(s->frameCount(), 0u);
}

// Field pictures hold what copyToField took, whatever the frame does later;
// only the lowest bit of the field counts.
TEST(FrameSurface, CopyToFieldKeepsEachFieldsPicture) {
    auto s = surface(8, 2);
    const auto first = solid(8, 2, {50, 50, 50, 255});
    const auto second = solid(8, 2, {200, 200, 200, 255});
    s->writePixels(first.data(), 8, 2, 32);
    s->copyToField(2); // field 0
    s->writePixels(second.data(), 8, 2, 32);
    s->copyToField(1);
    s->clear();
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, 0}).bytes, first);
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, 1}).bytes, second);
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, -1}).bytes, solid(8, 2, {0, 0, 0, 0}));
}

// Readers see the composed pictures once composed; copyToField of either
// field turns that off for both.
TEST(FrameSurface, OutputPictureFollowsTheComposedFlag) {
    std::string error;
    auto owned = createFrameSurface(context(), 8, 2, false, &error);
    auto* s = dynamic_cast<CpuFrameSurface*>(owned.get());
    ASSERT_TRUE(s);
    const auto frame = solid(8, 2, {10, 10, 10, 255});
    s->writePixels(frame.data(), 8, 2, 32);
    s->copyToField(0);
    s->copyToField(1);
    auto fill = [](std::uint8_t value) {
        return [value](const Picture& page, std::uint8_t* target) {
            EXPECT_EQ(page.data[0], 10);
            std::fill(target, target + page.stride * page.height, value);
        };
    };
    ASSERT_TRUE(s->writeComposed(0, fill(70)));
    ASSERT_TRUE(s->writeComposed(3, fill(90)));
    EXPECT_TRUE(s->composed());
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, 0}).bytes[0], 70);
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, 1}).bytes[0], 90);
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, -1}).bytes[0], 70);
    EXPECT_EQ(preview(*s, 8, 2, false).bytes[0], 70);

    s->copyToField(0);
    EXPECT_FALSE(s->composed());
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, 1}).bytes[0], 10);
    EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, -1}).bytes[0], 10);
}

TEST(FrameSurface, ConvertHandsOverSizesStrideAndFrameNumber) {
    auto s = surface(1920, 1080, true);
    struct Case {
        PixelFormat format;
        std::size_t size;
        std::size_t stride;
    };
    const Case cases[] = {
        {PixelFormat::BGRA, 1920u * 1080 * 4, 1920u * 4},
        {PixelFormat::UYVY, 1920u * 1080 * 2, 1920u * 2},
        {PixelFormat::UYVA, 1920u * 1080 * 3, 1920u * 2},
    };
    for (const auto& c : cases) {
        const auto out = convert(*s, {c.format}, {}, 4711);
        ASSERT_TRUE(out.ok);
        EXPECT_EQ(out.view.format, c.format);
        EXPECT_EQ(out.view.width, 1920);
        EXPECT_EQ(out.view.height, 1080);
        EXPECT_EQ(out.view.size, c.size);
        EXPECT_EQ(out.view.stride, c.stride);
        EXPECT_EQ(out.view.frameNumber, 4711u);
    }
    EXPECT_EQ(s->lateReadbacks(), 0u);
}

// One readback set per distinct format: flicker 0.1 and 0.2 are two, a NaN
// flicker is one however often it comes.
TEST(FrameSurface, ReadbackSetPerDistinctFormat) {
    std::string error;
    auto owned = createFrameSurface(context(), 8, 2, false, &error);
    auto* s = dynamic_cast<CpuFrameSurface*>(owned.get());
    ASSERT_TRUE(s);
    for (int tick = 0; tick < 3; ++tick) {
        ASSERT_TRUE(convert(*s, {PixelFormat::UYVY, false, true, 0.1f}, {true, 0.1f, -1}).ok);
        ASSERT_TRUE(convert(*s, {PixelFormat::UYVY, false, true, 0.2f}, {true, 0.2f, -1}).ok);
        ASSERT_TRUE(convert(*s, {PixelFormat::UYVY, false, true, std::nanf("")}, {true, 0.0f, -1}).ok);
    }
    EXPECT_EQ(s->readbackSetCount(), 3u);
}

// Synchronous conversion: every call hands over the picture of its own tick.
TEST(FrameSurface, ConvertHandsOverTheCurrentPicture) {
    auto s = surface(8, 2);
    for (int tick = 1; tick <= 3; ++tick) {
        const auto px = solid(8, 2, {static_cast<std::uint8_t>(tick), 0, 0, 255});
        s->writePixels(px.data(), 8, 2, 32);
        s->copyToField(0);
        EXPECT_EQ(convert(*s, {PixelFormat::BGRA}, {false, 0, 0}).bytes[0], tick);
    }
}

TEST(FrameSurface, ConvertRefusesUnknownFormatsAndEmptySinks) {
    auto s = surface(8, 2);
    EXPECT_FALSE(convert(*s, {static_cast<PixelFormat>(3)}).ok);
    EXPECT_FALSE(s->convert({PixelFormat::UYVY}, 0, FrameSink{}, {}));
    EXPECT_FALSE(s->preview(16, 16, FrameSink{}, false));
}

// A paint racing a conversion or a preview is either wholly in it or not at
// all; producers, the render thread and snapshot threads share the pool.
TEST(FrameSurface, ConversionNeverSeesHalfAPaint) {
    auto s = surface(640, 360);
    std::atomic<bool> stop{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::thread painter([&] {
        std::uint8_t value = 0;
        for (int i = 0; i < 400 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
            ++value;
            const auto px = solid(640, 360, {value, value, value, 255});
            s->writePixels(px.data(), 640, 360, 640 * 4);
        }
    });
    std::thread previewer([&] {
        for (int i = 0; i < 100 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
            const auto out = preview(*s, 160, 90, false);
            ASSERT_TRUE(out.ok);
            for (std::size_t p = 0; p < out.bytes.size(); p += 4) ASSERT_EQ(out.bytes[p], out.bytes[0]);
        }
    });
    for (int i = 0; i < 200 && std::chrono::steady_clock::now() < deadline; ++i) {
        const auto out = convert(*s, {PixelFormat::BGRA}, {false, 0, -1});
        ASSERT_TRUE(out.ok);
        for (std::size_t p = 0; p < out.bytes.size(); p += 4) {
            ASSERT_EQ(out.bytes[p], out.bytes[0]) << "torn at byte " << p;
        }
    }
    stop = true;
    painter.join();
    previewer.join();
}

} // namespace
} // namespace qn::capture
