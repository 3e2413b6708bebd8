#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <fmt/format.h>

#include "qn/scanout/PictureEncoding.h"

namespace fs = std::filesystem;
using qn::scanout::encodeJpeg;
using qn::scanout::encodePng;
using qn::scanout::FrameView;
using qn::scanout::PixelFormat;

namespace {

struct Picture {
    int width, height;
    std::vector<std::uint8_t> bytes;
    FrameView view() const {
        return FrameView{PixelFormat::BGRA, width, height, bytes.data(), bytes.size(), static_cast<std::size_t>(width) * 4, 0};
    }
};

// Smooth gradients with a varying alpha: easy to compress, easy to compare.
Picture gradient(int width, int height) {
    Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            auto* px = &p.bytes[(static_cast<std::size_t>(y) * width + x) * 4];
            px[0] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
            px[1] = static_cast<std::uint8_t>(y * 255 / std::max(1, height - 1));
            px[2] = static_cast<std::uint8_t>((x + y) * 255 / std::max(1, width + height - 2));
            px[3] = static_cast<std::uint8_t>((x * 7 + y * 3) % 256);
        }
    return p;
}

// Decodes with FFmpeg (not the library that wrote the file) into BGRA.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bgra;
};

Decoded decodeWithFfmpeg(const std::vector<std::uint8_t>& file, const char* ext) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("qn-pic-{}-{}", getpid(), static_cast<const void*>(&file));
    fs::create_directories(dir);
    const fs::path in = dir / (std::string("in.") + ext);
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    Decoded d;
    const std::string probe = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x '" + in.string() + "'";
    if (FILE* p = popen(probe.c_str(), "r")) {
        if (std::fscanf(p, "%dx%d", &d.width, &d.height) != 2) d.width = d.height = 0;
        pclose(p);
    }
    const std::string decode = "ffmpeg -v error -i '" + in.string() + "' -f rawvideo -pix_fmt bgra -";
    if (FILE* p = popen(decode.c_str(), "r")) {
        std::uint8_t buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) d.bgra.insert(d.bgra.end(), buf, buf + n);
        pclose(p);
    }
    fs::remove_all(dir);
    return d;
}

double psnrRgb(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4)
        for (int c = 0; c < 3; ++c) {
            const double e = double(a[i + c]) - double(b[i + c]);
            sum += e * e;
            ++n;
        }
    const double mse = sum / static_cast<double>(n);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

} // namespace

TEST(PictureEncoding, RefusesWhatItCannotEncode) {
    const Picture p = gradient(8, 8);
    FrameView uyvy = p.view();
    uyvy.format = PixelFormat::UYVY;
    EXPECT_TRUE(encodeJpeg(uyvy, 0, 0.88f).empty());
    EXPECT_TRUE(encodePng(uyvy).empty());
    FrameView none = p.view();
    none.data = nullptr;
    EXPECT_TRUE(encodeJpeg(none, 0, 0.88f).empty());
    EXPECT_TRUE(encodePng(none).empty());
    FrameView shortBuffer = p.view();
    shortBuffer.size = 10;
    EXPECT_TRUE(encodePng(shortBuffer).empty());
}

TEST(PictureEncoding, PngRoundTripKeepsStraightAlpha) {
    Picture p = gradient(37, 21);
    // Fully transparent pixels keep their colour bytes too.
    p.bytes[0] = 200, p.bytes[1] = 100, p.bytes[2] = 50, p.bytes[3] = 0;
    const auto png = encodePng(p.view());
    ASSERT_FALSE(png.empty());
    const Decoded d = decodeWithFfmpeg(png, "png");
    EXPECT_EQ(d.width, 37);
    EXPECT_EQ(d.height, 21);
    EXPECT_EQ(d.bgra, p.bytes);
}

TEST(PictureEncoding, PngHonoursStride) {
    Picture p = gradient(5, 3);
    std::vector<std::uint8_t> padded(static_cast<std::size_t>(3) * 32);
    for (int y = 0; y < 3; ++y) std::copy_n(&p.bytes[y * 20], 20, &padded[y * 32]);
    const FrameView v{PixelFormat::BGRA, 5, 3, padded.data(), padded.size(), 32, 0};
    EXPECT_EQ(decodeWithFfmpeg(encodePng(v), "png").bgra, p.bytes);
}

TEST(PictureEncoding, JpegSizesAndQuality) {
    struct Case {
        int width, height, askWidth, wantWidth, wantHeight;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 320, 320, 180}, {1000, 1, 10, 10, 1}, {64, 48, 0, 64, 48},
        {64, 48, -5, 64, 48},        {64, 48, 64, 64, 48}, {64, 48, 100, 64, 48},
    };
    for (const auto& c : cases) {
        const Picture p = gradient(c.width, c.height);
        const auto jpeg = encodeJpeg(p.view(), c.askWidth, 0.88f);
        ASSERT_FALSE(jpeg.empty());
        const Decoded d = decodeWithFfmpeg(jpeg, "jpg");
        EXPECT_EQ(d.width, c.wantWidth) << c.width << "@" << c.askWidth;
        EXPECT_EQ(d.height, c.wantHeight) << c.width << "@" << c.askWidth;
    }
    const Picture p = gradient(256, 128);
    const Decoded d = decodeWithFfmpeg(encodeJpeg(p.view(), 0, 0.88f), "jpg");
    EXPECT_GT(psnrRgb(p.bytes, d.bgra), 35.0);
    // Lower quality costs fidelity and bytes.
    EXPECT_LT(encodeJpeg(p.view(), 0, 0.2f).size(), encodeJpeg(p.view(), 0, 0.95f).size());
}

TEST(PictureEncoding, JpegDownscaleAverages) {
    // A 2x2 checker of black and white scales to mid grey.
    Picture p{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const std::uint8_t v = ((x + y) % 2) ? 255 : 0;
            std::fill_n(&p.bytes[(y * 64 + x) * 4], 3, v);
            p.bytes[(y * 64 + x) * 4 + 3] = 0; // alpha ignored
        }
    const Decoded d = decodeWithFfmpeg(encodeJpeg(p.view(), 16, 0.95f), "jpg");
    ASSERT_EQ(d.width, 16);
    for (std::size_t i = 0; i < d.bgra.size(); i += 4) EXPECT_NEAR(d.bgra[i], 128, 4);
}
