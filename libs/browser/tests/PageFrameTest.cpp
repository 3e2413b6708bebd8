#include "qn/browser/PageFrame.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace qn::browser {
namespace {

TEST(PageFrameTest, Base64DecodesEveryTailLengthAndRejectsJunk) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"}, {"/+/+", "\xff\xef\xfe"},
    };
    std::vector<std::uint8_t> out;
    for (auto [in, want] : cases) {
        ASSERT_TRUE(decodeBase64(in, out)) << in;
        EXPECT_EQ(std::string(out.begin(), out.end()), want) << in;
    }
    EXPECT_FALSE(decodeBase64("Zm9v!A==", out));
    EXPECT_FALSE(decodeBase64("Z", out));
    EXPECT_FALSE(decodeBase64("Zm 9v", out));
}

// Runs of equal alpha and a ragged tail take every path of the loop.
TEST(PageFrameTest, PremultiplyAgreesOnMixedRunsAndTails) {
    std::mt19937 rng(11);
    for (std::size_t count : {1u, 7u, 8u, 9u, 61u, 1000u}) {
        std::vector<std::uint8_t> px(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t alphas[] = {0, 255, 1, 254, 128};
            std::uint8_t a = alphas[(i / 8 + rng() % 2) % 5];
            px[i * 4 + 0] = std::uint8_t(rng());
            px[i * 4 + 1] = std::uint8_t(rng());
            px[i * 4 + 2] = std::uint8_t(rng());
            px[i * 4 + 3] = a;
        }
        auto want = px;
        for (std::size_t i = 0; i < count; ++i) {
            for (int c = 0; c < 3; ++c) {
                want[i * 4 + c] = std::uint8_t((want[i * 4 + c] * want[i * 4 + 3] * 2 + 255) / 510);
            }
        }
        premultiplyBgra(px.data(), count);
        EXPECT_EQ(px, want) << count;
    }
}

TEST(PageFrameTest, PremultiplyRoundsToNearestForEveryValue) {
    std::vector<std::uint8_t> px(256 * 256 * 4);
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            std::uint8_t* p = &px[(a * 256 + c) * 4];
            p[0] = std::uint8_t(c);
            p[1] = std::uint8_t(255 - c);
            p[2] = std::uint8_t(c);
            p[3] = std::uint8_t(a);
        }
    }
    premultiplyBgra(px.data(), 256 * 256);
    for (int a = 0; a < 256; ++a) {
        for (int c = 0; c < 256; ++c) {
            const std::uint8_t* p = &px[(a * 256 + c) * 4];
            auto want = [&](int v) { return (v * a * 2 + 255) / 510; }; // round(v * a / 255)
            ASSERT_EQ(p[0], want(c)) << a << " " << c;
            ASSERT_EQ(p[1], want(255 - c));
            ASSERT_EQ(p[3], a);
        }
    }
}

TEST(PageFrameTest, ClampKeepsColourWithinAlphaOnEveryPath) {
    // Opaque runs, translucent pixels above their alpha, and a ragged tail.
    for (std::size_t count : {1u, 8u, 13u, 40u}) {
        std::vector<std::uint8_t> px(count * 4);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t a = (i / 8) % 2 ? 255 : std::uint8_t(i * 7 % 256);
            const std::uint8_t bgra[4] = {std::uint8_t(a + 3), std::uint8_t(a / 2), 255, a};
            std::memcpy(&px[i * 4], bgra, 4);
        }
        auto want = px;
        for (std::size_t i = 0; i < count; ++i) {
            for (int c = 0; c < 3; ++c) {
                want[i * 4 + c] = std::min(want[i * 4 + c], want[i * 4 + 3]);
            }
        }
        clampToAlphaBgra(px.data(), count);
        EXPECT_EQ(px, want) << count;
    }
}

// A PNG written by libpng from known RGBA comes back as the same BGRA.
TEST(PageFrameTest, PngDecodesToStraightBgra) {
    const int w = 7, h = 3;
    std::vector<std::uint8_t> rgba(w * h * 4);
    std::mt19937 rng(5);
    for (auto& v : rgba) {
        v = std::uint8_t(rng());
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
    std::vector<std::uint8_t> file(size);
    ASSERT_TRUE(png_image_write_to_memory(&image, file.data(), &size, 0, rgba.data(), 0, nullptr));

    std::vector<std::uint8_t> bgra;
    int gotW = 0, gotH = 0;
    std::string error;
    ASSERT_TRUE(decodePngBgra(file.data(), size, bgra, gotW, gotH, &error)) << error;
    ASSERT_EQ(gotW, w);
    ASSERT_EQ(gotH, h);
    for (int i = 0; i < w * h; ++i) {
        EXPECT_EQ(bgra[i * 4 + 0], rgba[i * 4 + 2]);
        EXPECT_EQ(bgra[i * 4 + 1], rgba[i * 4 + 1]);
        EXPECT_EQ(bgra[i * 4 + 2], rgba[i * 4 + 0]);
        EXPECT_EQ(bgra[i * 4 + 3], rgba[i * 4 + 3]);
    }
    file[20] ^= 0xff; // a damaged header
    EXPECT_FALSE(decodePngBgra(file.data(), size, bgra, gotW, gotH, &error));
    EXPECT_FALSE(error.empty());
}

} // namespace
} // namespace qn::browser
