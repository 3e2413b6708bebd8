// Packing tables from the conversion formulas, and a sweep against a
// double-precision reference of the same formulas.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "Kernels.h"
#include "TestPictures.h"

namespace qn::capture {
namespace {

using namespace test;
using scanout::ConvertOptions;
using scanout::FrameFormat;
using scanout::PixelFormat;

// One colour for the whole picture and the bytes it must pack to. As neighbours are equal, the
// chroma mean has no effect here; ChromaIsThePairsMean covers it. Colours are in B, G, R, A order,
// so {0, 0, 255, 255} is red.
struct SolidCase {
    const char* name;
    Bgra in; // premultiplied
    PixelFormat format;
    bool unpremultiply;
    bool rec709;
    std::vector<std::uint8_t> out; // the first packed unit; UYVA: U Y V Y then the pixel's alpha
};

// GoogleTest finds this by the argument's type and prints the case name in failures instead of raw
// bytes.
void PrintTo(const SolidCase& c, std::ostream* os) { *os << c.name; }

class SolidColour : public ::testing::TestWithParam<SolidCase> {};

TEST_P(SolidColour, PacksAsTheFormulasSay) {
    const auto& c = GetParam();
    // The matrix belongs to the surface, set when it is made; the convert options hold only the
    // packing.
    auto s = surface(4, 2, c.rec709);
    const auto px = solid(4, 2, c.in);
    ASSERT_TRUE(s->writePixels(px.data(), 4, 2, 16));
    const auto out = convert(*s, {c.format, c.unpremultiply}, {false, 0, -1});
    ASSERT_TRUE(out.ok);
    std::vector<std::uint8_t> first;
    if (c.format == PixelFormat::UYVA) {
        first.assign(out.bytes.begin(), out.bytes.begin() + 4);
        // UYVY takes 2 bytes a pixel, so 4 * 2 * 2 = 16 is the offset of the first alpha byte.
        first.push_back(out.bytes[4 * 2 * 2]); // the alpha plane follows the 4 x 2 UYVY rows
    } else {
        // Four bytes are one BGRA pixel or one UYVY pair.
        first.assign(out.bytes.begin(), out.bytes.begin() + 4);
    }
    EXPECT_EQ(first, c.out);
}

// Red in BT.601 as an example: Y = 16 + 219 * 0.299 = 81.5, packed as 81; U = 128 - 37.8 = 90; V =
// 128 + 112 = 240. Straightening comes before the matrix: grey 48 at alpha 128 is 0.375 of full,
// so Y = 16 + 219 * 0.375 = 98.
const SolidCase kSolidCases[] = {
    {"bgra_identity", {12, 34, 56, 78}, PixelFormat::BGRA, false, false, {12, 34, 56, 78}},
    {"bgra_straight_grey", {64, 64, 64, 128}, PixelFormat::BGRA, true, false, {128, 128, 128, 128}},
    {"bgra_straight_opaque", {12, 34, 56, 255}, PixelFormat::BGRA, true, false, {12, 34, 56, 255}},
    {"bgra_straight_alpha0_untouched", {10, 20, 30, 0}, PixelFormat::BGRA, true, false, {10, 20, 30, 0}},
    {"bgra_straight_rounds_down", {1, 1, 1, 7}, PixelFormat::BGRA, true, false, {36, 36, 36, 7}},  // 36.43
    {"bgra_straight_rounds_up", {5, 5, 5, 9}, PixelFormat::BGRA, true, false, {142, 142, 142, 9}},  // 141.67
    {"bgra_straight_saturates", {200, 200, 200, 100}, PixelFormat::BGRA, true, false, {255, 255, 255, 100}},
    {"uyvy_white_601", {255, 255, 255, 255}, PixelFormat::UYVY, false, false, {128, 235, 128, 235}},
    {"uyvy_white_709", {255, 255, 255, 255}, PixelFormat::UYVY, false, true, {128, 235, 128, 235}},
    {"uyvy_black_601", {0, 0, 0, 255}, PixelFormat::UYVY, false, false, {128, 16, 128, 16}},
    {"uyvy_black_709", {0, 0, 0, 255}, PixelFormat::UYVY, false, true, {128, 16, 128, 16}},
    {"uyvy_red_601", {0, 0, 255, 255}, PixelFormat::UYVY, false, false, {90, 81, 240, 81}},
    {"uyvy_red_709", {0, 0, 255, 255}, PixelFormat::UYVY, false, true, {102, 63, 240, 63}},
    {"uyvy_green_601", {0, 255, 0, 255}, PixelFormat::UYVY, false, false, {54, 145, 34, 145}},
    {"uyvy_green_709", {0, 255, 0, 255}, PixelFormat::UYVY, false, true, {42, 173, 26, 173}},
    {"uyvy_blue_601", {255, 0, 0, 255}, PixelFormat::UYVY, false, false, {240, 41, 110, 41}},
    {"uyvy_blue_709", {255, 0, 0, 255}, PixelFormat::UYVY, false, true, {240, 32, 118, 32}},
    // Premultiplied half-transparent grey is packed as the darker colour over black...
    {"uyvy_premultiplied_grey", {64, 64, 64, 128}, PixelFormat::UYVY, false, false, {128, 71, 128, 71}},
    // ...and, straightened, as the grey itself.
    {"uyvy_straight_grey", {48, 48, 48, 128}, PixelFormat::UYVY, true, false, {128, 98, 128, 98}},
    // Colour above its alpha is saturated before Y, U and V: white, not past it.
    {"uyvy_straight_saturates", {200, 200, 200, 100}, PixelFormat::UYVY, true, false, {128, 235, 128, 235}},
    {"uyva_straight_saturates_red", {0, 0, 200, 100}, PixelFormat::UYVA, true, false, {90, 81, 240, 81, 100}},
    {"uyva_white", {255, 255, 255, 255}, PixelFormat::UYVA, false, true, {128, 235, 128, 235, 255}},
    {"uyva_transparent", {0, 0, 0, 0}, PixelFormat::UYVA, false, true, {128, 16, 128, 16, 0}},
    {"uyva_straight_transparent", {0, 0, 0, 0}, PixelFormat::UYVA, true, true, {128, 16, 128, 16, 0}},
    {"uyva_straight_grey", {48, 48, 48, 128}, PixelFormat::UYVA, true, false, {128, 98, 128, 98, 128}},
};

// These case names are valid identifiers, so they can serve as test names; a new one must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Tables, SolidColour, ::testing::ValuesIn(kSolidCases),
                         [](const auto& param) { return std::string(param.param.name); });

// U and V come from the mean of the pair; each Y from its own pixel.
TEST(Convert, ChromaIsThePairsMean) {
    for (bool rec709 : {false, true}) {
        auto s = surface(4, 2, rec709);
        auto px = solid(4, 2, {255, 0, 0, 255}); // blue
        // Only this pixel is red, so the first pair is mixed. In BT.601, U is the mean of 90.2 and
        // 240, 165, and V that of 240 and 109.8, 175, while the lumas stay 81 and 41.
        setPixel(px, 4, 0, 0, {0, 0, 255, 255}); // red, blue
        ASSERT_TRUE(s->writePixels(px.data(), 4, 2, 16));
        const auto out = convert(*s, {PixelFormat::UYVY}, {false, 0, -1}).bytes;
        const std::vector<std::uint8_t> expected =
            rec709 ? std::vector<std::uint8_t>{171, 63, 179, 32} : std::vector<std::uint8_t>{165, 81, 175, 41};
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 4), expected) << rec709;
    }
}

// Rows of one BGRA column, for the field tests.
std::vector<int> column(const std::vector<std::uint8_t>& bgra, int width, int channel) {
    std::vector<int> out;
    // The height follows from the size, so the rows must be unpadded.
    for (std::size_t y = 0; y < bgra.size() / (width * 4); ++y) out.push_back(bgra[y * width * 4 + channel]);
    return out;
}

// The black is opaque, so the flicker filter can change colour but must leave alpha at 255.
std::vector<std::uint8_t> lineOverBlack(int width, int height, int row) {
    auto px = solid(width, height, {0, 0, 0, 255});
    for (int x = 0; x < width; ++x) setPixel(px, width, x, row, {255, 255, 255, 255});
    return px;
}

// The rows give the expected red of a white line at lineRow after the filter; five rows leave room
// for the blend on both sides and untouched rows beyond.
struct FlickerCase {
    const char* name;
    int lineRow;
    bool weave;
    float flicker;
    std::vector<int> rows; // the red channel of rows 0..4
};

void PrintTo(const FlickerCase& c, std::ostream* os) { *os << c.name; }

class Flicker : public ::testing::TestWithParam<FlickerCase> {};

TEST_P(Flicker, BlendsNeighbourRowsOfTheSameField) {
    const auto& c = GetParam();
    auto s = surface(4, 5);
    const auto px = lineOverBlack(4, 5, c.lineRow);
    s->writePixels(px.data(), 4, 5, 16);
    // Both fields get the same picture, so weaving changes nothing by itself and any change comes
    // from the filter.
    s->copyToField(0);
    s->copyToField(1);
    const auto out = convert(*s, {PixelFormat::BGRA}, {c.weave, c.flicker, 0}).bytes;
    // Channel 2 is red in BGRA.
    EXPECT_EQ(column(out, 4, 2), c.rows);
    EXPECT_EQ(column(out, 4, 3), std::vector<int>(5, 255)); // opaque stays opaque
}

const FlickerCase kFlickerCases[] = {
    {"line_0_34_neighbours_0_33", 2, true, 0.33f, {0, 84, 87, 84, 0}},
    {"above_limit_is_0_33", 2, true, 0.5f, {0, 84, 87, 84, 0}},
    {"edge_row_repeats_itself", 0, true, 0.33f, {171, 84, 0, 0, 0}},
    {"smaller_weight", 2, true, 0.1f, {0, 26, 204, 26, 0}},
    {"off_without_weave", 2, false, 0.33f, {0, 0, 255, 0, 0}},
    {"negative_is_off", 2, true, -0.2f, {0, 0, 255, 0, 0}},
    {"nan_is_off", 2, true, std::nanf(""), {0, 0, 255, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Tables, Flicker, ::testing::ValuesIn(kFlickerCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Even rows from field 0's picture, odd rows from field 1's; with the flicker
// filter the neighbours come from the same field's picture.
TEST(Convert, WeaveInterleavesTheFieldPictures) {
    auto s = surface(4, 4);
    const auto a = solid(4, 4, {0, 0, 10, 255});
    auto b = solid(4, 4, {0, 0, 20, 255});
    // Row 2 is even and so is never shown from this picture when weaving; it can only appear
    // through the filter's neighbours.
    for (int x = 0; x < 4; ++x) setPixel(b, 4, x, 2, {0, 0, 200, 255});
    s->writePixels(a.data(), 4, 4, 16);
    s->copyToField(0);
    // Written after field 0 was copied, so the test also shows that a field keeps its own picture
    // when the surface changes.
    s->writePixels(b.data(), 4, 4, 16);
    s->copyToField(1);
    EXPECT_EQ(column(convert(*s, {PixelFormat::BGRA}, {true, 0, -1}).bytes, 4, 2), (std::vector<int>{10, 20, 10, 20}));
    // Row 1 from b: 20 * 0.8 + (20 + 200) * 0.1 = 38; row 3: 20 * 0.8 + (200 + 20) * 0.1 = 38.
    EXPECT_EQ(column(convert(*s, {PixelFormat::BGRA}, {true, 0.1f, -1}).bytes, 4, 2),
              (std::vector<int>{10, 38, 10, 38}));
    // Not weaving: the chosen field alone.
    EXPECT_EQ(column(convert(*s, {PixelFormat::BGRA}, {false, 0, 1}).bytes, 4, 2),
              (std::vector<int>{20, 20, 200, 20}));
}

// Double-precision reference of the packing formulas.
struct Reference {
    // Each array holds the weights of R, G and B and then the offset, all for values in 0..1.
    double y[4], u[4], v[4];
    explicit Reference(bool rec709) {
        // Green is what the other two leave, so the weights add up to 1 and white reaches exactly
        // 235.
        const double kr = rec709 ? 0.2126 : 0.299, kb = rec709 ? 0.0722 : 0.114, kg = 1 - kr - kb;
        // Luma spans 219 codes and chroma 224, both as fractions of 255.
        const double a = 219.0 / 255, c = 224.0 / 255;
        const double yy[4] = {kr * a, kg * a, kb * a, 16.0 / 255};
        // The blue weight is (1 - kb) / (2 * (1 - kb)) * 224 / 255, which is 112 / 255 for either
        // standard. The three weights add up to 0, so greys give exactly 128. The V row works the
        // same way with red.
        const double uu[4] = {-kr / (2 * (1 - kb)) * c, -kg / (2 * (1 - kb)) * c, 112.0 / 255, 128.0 / 255};
        const double vv[4] = {112.0 / 255, -kg / (2 * (1 - kr)) * c, -kb / (2 * (1 - kr)) * c, 128.0 / 255};
        std::copy(yy, yy + 4, y);
        std::copy(uu, uu + 4, u);
        std::copy(vv, vv + 4, v);
    }
};

// to8 before rounding: the value in 0..255.
double level(double v) { return std::clamp(v, 0.0, 1.0) * 255.0; }

// A packed byte matches when equal, or off by one where the exact value is
// within a hair of a rounding tie (float and double may round either way).
void expectByte(int actual, double exact, const std::string& where) {
    // An exact value of 36.43 must pack to 36. At 36.5004 the fraction is within 0.001 of a tie,
    // so 37 is expected but 36 passes as well.
    const double frac = exact - std::floor(exact);
    const int expected = static_cast<int>(std::floor(exact + 0.5));
    if (std::abs(frac - 0.5) < 1e-3) {
        EXPECT_LE(std::abs(actual - expected), 1) << where << " exact " << exact;
    } else {
        // As elsewhere, ASSERT ends only this helper, so the sweep carries on with the next byte.
        ASSERT_EQ(actual, expected) << where << " exact " << exact;
    }
}

// Checks each packed byte of every mix of matrix, format, straightening and filter. The reference
// repeats the kernel's order: filter the premultiplied rows, straighten, average the pair, then
// apply the matrix.
TEST(Convert, MatchesTheFormulasOnRandomPictures) {
    constexpr int W = 64, H = 8;
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> a(W * H * 4), b(W * H * 4);
    for (auto* pic : {&a, &b}) {
        for (std::size_t i = 0; i < pic->size(); i += 4) {
            // About a quarter of the pixels are opaque for certain, as a uniform alpha would
            // rarely give 255; the rest include alpha 0.
            const int alpha = rng() % 4 == 0 ? 255 : static_cast<int>(rng() % 256);
            for (int c = 0; c < 3; ++c) (*pic)[i + c] = static_cast<std::uint8_t>(rng() % (alpha + 1));
            (*pic)[i + 3] = static_cast<std::uint8_t>(alpha);
        }
    }
    for (bool rec709 : {false, true}) {
        auto s = surface(W, H, rec709);
        // Picture a goes to field 0 and b to field 1, so rows taken from the wrong field do not
        // match.
        s->writePixels(a.data(), W, H, W * 4);
        s->copyToField(0);
        s->writePixels(b.data(), W, H, W * 4);
        s->copyToField(1);
        const Reference ref(rec709);
        for (PixelFormat format : {PixelFormat::BGRA, PixelFormat::UYVY, PixelFormat::UYVA}) {
            for (bool straight : {false, true}) {
                for (float flicker : {0.0f, 0.2f}) {
                    // The filter works only while weaving, so the two are switched together. With
                    // flicker 0 the output is field 0 alone.
                    const bool weave = flicker > 0;
                    const auto out = convert(*s, {format, straight}, {weave, flicker, 0}).bytes;
                    const std::string where = fmt::format("fmt {} straight {} flicker {} 709 {}",
                                                          static_cast<int>(format), straight, flicker, rec709);
                    // rgba in 0..1 of the pixel at (x, y), as the kernel sees it.
                    auto pixel = [&](int x, int y, double out4[4]) {
                        // Odd rows come from b when weaving. The neighbours below are read from
                        // this same picture, not from the rows woven next to it.
                        const auto& src = weave && (y & 1) ? b : a;
                        auto at = [&](int yy, int c) { return src[(yy * W + x) * 4 + c] / 255.0; };
                        double bgra[4];
                        for (int c = 0; c < 4; ++c) {
                            bgra[c] = at(y, c);
                            if (flicker > 0) {
                                const double f = flicker;
                                // At the top and bottom the edge row stands in for the missing
                                // neighbour. Alpha is filtered with the same weights as colour.
                                bgra[c] = bgra[c] * (1 - 2 * f) +
                                          (at(std::max(y - 1, 0), c) + at(std::min(y + 1, H - 1), c)) * f;
                            }
                        }
                        // From here on values run R, G, B, the order of the Reference weights.
                        double rgb[3] = {bgra[2], bgra[1], bgra[0]};
                        // Colour at alpha 0 stays as it is; dividing would give no usable number.
                        if (straight && bgra[3] > 0) {
                            for (double& v : rgb) v = std::clamp(v / bgra[3], 0.0, 1.0);
                        }
                        std::copy(rgb, rgb + 3, out4);
                        out4[3] = bgra[3];
                    };
                    auto dot = [](const double k[4], const double* rgb) {
                        return rgb[0] * k[0] + rgb[1] * k[1] + rgb[2] * k[2] + k[3];
                    };
                    for (int y = 0; y < H; ++y) {
                        // Steps by pairs, the unit of UYVY; W is even, so x + 1 is always inside
                        // the row.
                        for (int x = 0; x < W; x += 2) {
                            double p0[4], p1[4];
                            pixel(x, y, p0);
                            pixel(x + 1, y, p1);
                            const std::string at = where + fmt::format(" at {},{}", x, y);
                            if (format == PixelFormat::BGRA) {
                                for (int i = 0; i < 2; ++i) {
                                    const double* p = i ? p1 : p0;
                                    const std::uint8_t* o = &out[(y * W + x + i) * 4];
                                    // Back to B, G, R, A order for the output bytes.
                                    expectByte(o[0], level(p[2]), at);
                                    expectByte(o[1], level(p[1]), at);
                                    expectByte(o[2], level(p[0]), at);
                                    expectByte(o[3], level(p[3]), at);
                                }
                                continue;
                            }
                            // The mean is taken of the straightened colours. Averaging before the
                            // division would weigh the pair by alpha and give other chroma.
                            const double m[3] = {(p0[0] + p1[0]) / 2, (p0[1] + p1[1]) / 2, (p0[2] + p1[2]) / 2};
                            // Two bytes a pixel, so the pair at x = 2 in row 0 starts at byte 4.
                            const std::uint8_t* o = &out[(y * W + x) * 2];
                            expectByte(o[0], level(dot(ref.u, m)), at + " U");
                            expectByte(o[1], level(dot(ref.y, p0)), at + " Y0");
                            expectByte(o[2], level(dot(ref.v, m)), at + " V");
                            expectByte(o[3], level(dot(ref.y, p1)), at + " Y1");
                            if (format == PixelFormat::UYVA) {
                                // The alpha plane follows all the UYVY rows: W * H * 2 = 1024
                                // bytes, then one byte a pixel.
                                const std::uint8_t* alpha = &out[W * H * 2 + y * W + x];
                                expectByte(alpha[0], level(p0[3]), at + " A0");
                                expectByte(alpha[1], level(p1[3]), at + " A1");
                            }
                        }
                    }
                }
            }
        }
    }
}

// The kernels on widths that are no multiple of 4: whole pairs (UYVY) and
// whole quads (UYVA) only; the bytes beyond are not written.
TEST(Convert, KernelPacksWholePairsAndQuadsOnly) {
    const auto px = solid(7, 1, {255, 255, 255, 255});
    // Calls the kernel directly, past the surface, so that widths can be tried that do not divide
    // into whole units.
    const Picture pic{px.data(), 7, 1, 7 * 4};
    PackParams params;
    setColourCoefficients(params, false);
    params.format = PixelFormat::UYVY;
    // Filled with 1, a value white never packs to, so bytes the kernel leaves alone can be told
    // apart. Seven pixels take 14 bytes: three pairs fill 12 and the last two stay 1.
    std::vector<std::uint8_t> out(packedSize(PixelFormat::UYVY, 7, 1), 1);
    // The same picture stands for both fields.
    packPicture(pic, pic, params, out.data(), nullptr);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{128, 235, 128, 235, 128, 235, 128, 235, 128, 235, 128, 235, 1, 1}));

    params.format = PixelFormat::UYVA;
    // Six pixels of the seven-pixel row; the stride still describes the memory, not the shorter
    // width.
    const Picture six{px.data(), 6, 1, 7 * 4};
    // Only one whole quad fits in six pixels: 8 of the 12 UYVY bytes and 4 of the 6 alpha bytes
    // are written. The alpha plane still starts after the full 12 bytes.
    std::vector<std::uint8_t> uyva(packedSize(PixelFormat::UYVA, 6, 1), 1);
    packPicture(six, six, params, uyva.data(), nullptr);
    EXPECT_EQ(uyva, (std::vector<std::uint8_t>{128, 235, 128, 235, 128, 235, 128, 235, 1, 1, 1, 1, // UYVY rows
                                               255, 255, 255, 255, 1, 1}));                         // alpha
}

} // namespace
} // namespace qn::capture
