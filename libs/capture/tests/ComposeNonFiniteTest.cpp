// Layer and mask numbers come from pages: infinity (1e39 read as a float),
// NaN and absurdly large values must neither crash nor reach the kernels.
// Run under the sanitizers too.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "TestPictures.h"

namespace qn::capture {
namespace {

using namespace test;

// Case values with quiet NaN do not trap, and NaN fails each ordered comparison, so a range check
// written as "reject if too large" would let it through.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// 1e39 is above the largest float, about 3.4e38, so the cast gives infinity. An out-of-range
// conversion is not a constant expression, which is why this line is const and not constexpr.
const float kFromPage = static_cast<float>(1e39); // a double from JSON stored as a float

std::vector<std::uint8_t> fieldOf(FrameSurface& s) { return convert(s, {scanout::PixelFormat::BGRA}, {false, 0, 0}).bytes; }

enum class Where { Transform, Opacity, Radius, MaskTransform, MaskRect, MaskInside, MaskOutside };

// index picks the element of transform (0 to 8) or rect (0 to 3) that receives value; the scalar
// targets ignore it.
struct Case {
    const char* name;
    Where where;
    int index;
    float value;
    bool layerDraws; // false: nothing; true: the layer as without the mask
};

// 1e35 is finite and still must draw nothing, so a plain test for finite numbers is not enough for
// transforms. A bad layer value drops the layer, while a bad mask value drops only the mask.
const Case kCases[] = {
    {"transform NaN", Where::Transform, 0, kNaN, false},
    {"transform +inf", Where::Transform, 2, kInf, false},
    {"transform 1e39", Where::Transform, 8, kFromPage, false},
    {"transform -inf perspective", Where::Transform, 7, -kInf, false},
    {"transform 1e35 (finite, beyond use)", Where::Transform, 4, 1e35f, false},
    {"opacity NaN", Where::Opacity, 0, kNaN, false},
    {"opacity inf", Where::Opacity, 0, kInf, false},
    {"radius NaN", Where::Radius, 0, kNaN, false},
    {"radius 1e39", Where::Radius, 0, kFromPage, false},
    {"mask transform NaN", Where::MaskTransform, 3, kNaN, true},
    {"mask transform inf", Where::MaskTransform, 6, kInf, true},
    {"mask rect NaN", Where::MaskRect, 2, kNaN, true},
    {"mask rect -1e39", Where::MaskRect, 0, -kFromPage, true},
    {"shape inside NaN", Where::MaskInside, 0, kNaN, true},
    {"shape outside inf", Where::MaskOutside, 0, kInf, true},
};

class ComposeNonFinite : public ::testing::TestWithParam<Case> {};

// Each case spoils one number of an otherwise drawable layer. Layer and target have the same size,
// so with the mask ignored the output must equal the layer's pixels byte for byte.
TEST_P(ComposeNonFinite, LayerDrawsNothingAndMaskStaysOff) {
    const Case& c = GetParam();
    constexpr int W = 32, H = 16;
    auto target = surface(W, H);
    auto layer = surface(W, H);
    auto maskPicture = surface(W, H); // all transparent: as a mask it hides everything
    const auto px = solid(W, H, {10, 20, 30, 255});
    layer->writePixels(px.data(), W, H, W * 4);

    PlacedLayer plain;
    plain.surface = layer.get();
    PlacedLayer r = plain;
    PlacedMask& m = r.masks[0];
    // Shape masks need no picture, so these cases get their hiding effect from inside = 0; the
    // MaskInside case then replaces that zero with NaN.
    const bool shapeCase = c.where == Where::MaskInside || c.where == Where::MaskOutside;
    if (shapeCase) {
        m.shape = true;
        m.inside = 0.0f; // would hide the layer if the mask applied
    } else {
        m.surface = maskPicture.get();
    }
    switch (c.where) {
    case Where::Transform: r.transform[c.index] = c.value; break;
    case Where::Opacity: r.opacity = c.value; break;
    case Where::Radius: r.radius = c.value; break;
    case Where::MaskTransform: m.transform[c.index] = c.value; break;
    case Where::MaskRect: m.rect[c.index] = c.value; break;
    case Where::MaskInside: m.inside = c.value; break;
    case Where::MaskOutside: m.outside = c.value; break;
    }
    // The call must succeed even though a number is unusable: the layer or mask is left out and
    // the caller sees no error.
    ASSERT_TRUE(target->composeToField(0, &r, 1));
    const auto out = fieldOf(*target);
    if (c.layerDraws) {
        EXPECT_EQ(out, px) << c.name;
    } else {
        EXPECT_EQ(out, std::vector<std::uint8_t>(W * H * 4, 0)) << c.name;
    }
}

// gtest wants letters, digits and underscores in test names, so the index forms the name and the
// readable text is printed on failure.
INSTANTIATE_TEST_SUITE_P(Cases, ComposeNonFinite, ::testing::ValuesIn(kCases),
                         [](const auto& caseInfo) { return "case" + std::to_string(caseInfo.index); });

// Large but usable numbers: positions far outside every picture, footprints
// beyond the tap limit, perspective near the horizon. Nothing may overflow.
TEST(ComposeNonFiniteEdges, ExtremeFiniteValuesStayInBounds) {
    constexpr int W = 32, H = 16;
    auto target = surface(W, H);
    auto layer = surface(W, H);
    auto mask = surface(W, H);
    const float big[] = {1e29f, -1e29f, 1e12f, 3e7f, 1e-30f, -1e-7f};
    int runs = 0;
    for (float v : big) {
        for (int i = 0; i < 9; ++i) {
            PlacedLayer r;
            r.surface = layer.get();
            r.transform[i] = v;
            r.radius = 1e29f;
            r.masks[0].surface = mask.get();
            r.masks[0].transform[i] = v;
            // The rect has four elements, so i = 4 to 8 wrap round to 0, 1, 2, 3, 0.
            r.masks[0].rect[i % 4] = v;
            r.masks[1].shape = true;
            // Counting down puts the value in another element than in the layer's transform,
            // except at i = 4.
            r.masks[1].transform[8 - i] = v;
            ASSERT_TRUE(target->composeToField(0, &r, 1));
            ASSERT_TRUE(target->composeFrom(layer.get(), &r, 1));
            ++runs;
        }
    }
    // 6 values times 9 elements; the count shows that no combination was skipped.
    EXPECT_EQ(runs, 54);
    TransitionParams t;
    t.kind = 2;
    for (float v : {kNaN, kInf, -kInf, kFromPage}) {
        t.position = v;
        t.softness = v;
        t.border = v;
        t.fade = v;
        const KeyedLayer key{layer.get(), v};
        ASSERT_TRUE(target->compose(layer.get(), mask.get(), t, &key, 1));
    }
}

} // namespace
} // namespace qn::capture
