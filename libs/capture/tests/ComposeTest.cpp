// Placed layers and transitions against the double-precision forms of their
// formulas (within one code), and the rules of the composition operations.

#include <random>

#include <gtest/gtest.h>

#include "ComposeReference.h"
#include "TestPictures.h"
#include "linux/CpuFrameSurface.h"

namespace qn::capture {
namespace {

using namespace test;

// Premultiplied noise: no colour byte exceeds its alpha. The same seed gives the same picture, so
// a failing case can be repeated.
ref::Image randomImage(int w, int h, unsigned seed, bool opaque = false) {
    ref::Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < img.px.size(); i += 4) {
        const int a = opaque ? 255 : static_cast<int>(rng() % 256);
        // The modulus a + 1 lets colour reach alpha itself: with a = 100 the values are 0..100.
        for (int k = 0; k < 3; ++k) img.px[i + k] = static_cast<std::uint8_t>(a ? rng() % (a + 1) : 0);
        img.px[i + 3] = static_cast<std::uint8_t>(a);
    }
    return img;
}

// Soft gradients, so that sampling positions matter but not by whole codes.
ref::Image gradientImage(int w, int h, int alpha = 255) {
    ref::Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &img.px[(static_cast<std::size_t>(y) * w + x) * 4];
            // Runs from 0 in the first column to alpha in the last, so colour stays premultiplied.
            // Width and height must both be above 1, or these divisions are by zero.
            p[0] = static_cast<std::uint8_t>(alpha * x / (w - 1));
            p[1] = static_cast<std::uint8_t>(alpha * y / (h - 1));
            // A diagonal ramp of 16 steps: at alpha 255 it climbs by 17 a pixel to 255 where x + y
            // is 15, then starts again from 0.
            p[2] = static_cast<std::uint8_t>(alpha * ((x + y) % 16) / 15);
            p[3] = static_cast<std::uint8_t>(alpha);
        }
    }
    return img;
}

// Rows of a ref::Image are unpadded, hence the stride of width * 4. The picture lands in the
// surface itself; tests that read a field first copy or compose into it.
std::unique_ptr<FrameSurface> surfaceOf(const ref::Image& img) {
    auto s = surface(img.width, img.height);
    s->writePixels(img.px.data(), img.width, img.height, img.width * 4);
    return s;
}

// Field -1 reads the surface's own picture, 0 or 1 that field. Bytes stay premultiplied, so they
// compare directly with the reference images.
std::vector<std::uint8_t> outputOf(FrameSurface& s, int field = -1) {
    return convert(s, {scanout::PixelFormat::BGRA}, {false, 0, field}).bytes;
}

// Works on unpadded BGRA; width serves only to turn a byte index into pixel coordinates. The
// reference holds ints, so the difference keeps its sign until abs.
void expectNear(const std::vector<std::uint8_t>& ours, const std::vector<int>& reference, int width,
                const std::string& what, int tolerance = 1) {
    // A failed ASSERT leaves this function only; the calling test goes on.
    ASSERT_EQ(ours.size(), reference.size()) << what;
    int bad = 0;
    // Stops after five reports, so one wrong formula does not flood the log with thousands of
    // pixels.
    for (std::size_t i = 0; i < ours.size() && bad < 5; ++i) {
        if (std::abs(ours[i] - reference[i]) > tolerance) {
            const std::size_t px = i / 4;
            ADD_FAILURE() << what << ": pixel (" << px % width << ", " << px / width << ") channel " << i % 4
                          << " is " << int(ours[i]) << ", reference " << reference[i];
            ++bad;
        }
    }
}

// Copies as many floats as the list holds, nine for a row-major 3 x 3 matrix or four for a mask's
// rect. Nothing checks the destination, which must have room for them.
void setMatrix(float* m, std::initializer_list<float> v) { std::copy(v.begin(), v.end(), m); }

// The inverse of a placement: scale s, rotation by angle a (radians) about
// the layer's centre, then translation to (tx, ty) for that centre.
void placement(float* m, float s, float a, float tx, float ty, float lw, float lh) {
    // Dividing by s already gives the inverse scale, so s must not be 0.
    const float c = std::cos(a) / s, n = std::sin(a) / s;
    // layer = R(-a) (p - t) / s + centre
    setMatrix(m, {c, n, -(c * tx + n * ty) + lw / 2, -n, c, -(-n * tx + c * ty) + lh / 2, 0, 0, 1});
}

// Size of the target and its page in these tests. Sources that stand for a whole page or a side of
// a transition use it too, since another size is refused or ignored.
constexpr int W = 64, H = 48;

// One set of layers for the placed tests. The layers keep pointers to the picture and mask passed
// in, so those must outlive the vector.
struct PlacedCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*setup)(std::vector<ref::Layer>& layers, const ref::Image& picture, const ref::Image& mask);
};

const PlacedCase kPlacedCases[] = {
    {"page only", [](auto& L, auto&, auto&) { L.push_back(ref::Layer{{}, nullptr, true}); }},
    {"page faded, its transform, radius and masks unused",
     [](auto& L, auto&, auto&) {
         ref::Layer l{{}, nullptr, true};
         // Each of these settings would change the picture visibly if it were applied to the page;
         // only the opacity may count.
         setMatrix(l.record.transform, {2, 0, 5, 0, 2, 7, 0, 0.01f, 1});
         l.record.opacity = 0.6f;
         l.record.radius = 10;
         l.record.masks[0].shape = true;
         l.record.masks[0].outside = 0;
         L.push_back(l);
     }},
    {"layer at scale 1, translated by a fraction",
     [](auto& L, auto& pic, auto&) {
         ref::Layer l{{}, &pic};
         // Layer x is target x - 10.3, so the left edge falls at 10.3 and samples lie between
         // texels.
         setMatrix(l.record.transform, {1, 0, -10.3f, 0, 1, -6.6f, 0, 0, 1});
         L.push_back(ref::Layer{{}, nullptr, true});
         L.push_back(l);
     }},
    {"layer at scale 1, whole-pixel offset, rounded and shape-masked",
     [](auto& L, auto& pic, auto&) {
         ref::Layer l{{}, &pic};
         // The layer covers columns 12 to 51, and its first five rows fall above the target, so
         // clipping at the top is covered too.
         setMatrix(l.record.transform, {1, 0, -12, 0, 1, 5, 0, 0, 1});
         l.record.radius = 7;
         l.record.opacity = 0.7f;
         auto& m = l.record.masks[1];
         m.shape = true;
         m.outside = 0.5f;
         // Takes x 9..39 and y 2..22 onto the unit box: 9 / 30 - 0.3 = 0 and 39 / 30 - 0.3 = 1.
         setMatrix(m.transform, {1.0f / 30, 0, -0.3f, 0, 1.0f / 20, -0.1f, 0, 0, 1});
         L.push_back(ref::Layer{{}, nullptr, true});
         L.push_back(l);
     }},
    {"layer shrunk about three times and turned (9 taps)",
     [](auto& L, auto& pic, auto&) {
         ref::Layer l{{}, &pic};
         // One target pixel spans 1 / 0.35, about 2.9 texels, which is what calls for more taps
         // than plain interpolation.
         placement(l.record.transform, 0.35f, 0.4f, 30, 20, pic.width, pic.height);
         l.record.opacity = 0.8f;
         L.push_back(l);
     }},
    {"layer enlarged and rounded",
     [](auto& L, auto& pic, auto&) {
         ref::Layer l{{}, &pic};
         placement(l.record.transform, 1.7f, -0.2f, 32, 24, pic.width, pic.height);
         l.record.radius = 6;
         L.push_back(l);
     }},
    {"radius beyond half a side: a stadium",
     [](auto& L, auto& pic, auto&) {
         ref::Layer l{{}, &pic};
         setMatrix(l.record.transform, {1, 0, -8, 0, 1, -4, 0, 0, 1});
         // Half the shorter side of the 40 x 28 picture is 14, so the radius has to be limited to
         // reach the rounded ends in the case's name.
         l.record.radius = 1000;
         L.push_back(l);
     }},
    {"perspective with part of the target behind the viewer",
     [](auto& L, auto& pic, auto&) {
         ref::Layer l{{}, &pic};
         // The divisor is w = 1 - 0.03 y. It reaches 0 at y = 33.3 and is negative below, so the
         // lower rows of the target must show nothing of the layer.
         setMatrix(l.record.transform, {1, 0, 0, 0, 1, 0, 0, -0.03f, 1});
         L.push_back(l);
     }},
    {"shape mask, soft edges, outside level 0.25",
     [](auto& L, auto& pic, auto&) {
         ref::Layer l{{}, &pic};
         // At 0.6 texels a pixel the picture covers about 66 x 46 pixels, nearly the whole target,
         // so the soft edges seen are those of the mask.
         setMatrix(l.record.transform, {0.6f, 0, 0, 0, 0.6f, 0, 0, 0, 1});
         auto& m = l.record.masks[0];
         m.shape = true;
         m.inside = 0.9f;
         m.outside = 0.25f;
         // With a layer size of 1 x 1 the unit box becomes a square of 30 pixels centred on (30,
         // 22) and turned by 0.3.
         placement(m.transform, 30, 0.3f, 30, 22, 1, 1);
         L.push_back(l);
     }},
    {"picture mask on a sheet frame",
     [](auto& L, auto& pic, auto& mask) {
         ref::Layer l{{}, &pic};
         setMatrix(l.record.transform, {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1});
         auto& m = l.record.masks[1];
         setMatrix(m.transform, {1.0f / 40, 0, -0.1f, 0, 1.0f / 30, -0.2f, 0, 0, 1});
         setMatrix(m.rect, {0.5f, 0, 1, 0.5f});
         // Naming the mask image here is also what makes the test attach the mask surface to the
         // record.
         l.masks[1] = &mask;
         L.push_back(ref::Layer{{}, nullptr, true});
         L.push_back(l);
     }},
    {"inverted mask shows nothing outside its box",
     [](auto& L, auto& pic, auto& mask) {
         ref::Layer l{{}, &pic};
         setMatrix(l.record.transform, {0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1});
         auto& m = l.record.masks[0];
         // The box spans x 10..30 and y 8..24, well inside the target, so there is plenty of area
         // outside it to check.
         setMatrix(m.transform, {1.0f / 20, 0, -0.5f, 0, 1.0f / 16, -0.5f, 0, 0, 1});
         m.inverted = true;
         l.masks[0] = &mask;
         L.push_back(l);
     }},
};

// No state of its own; it only ties the table's parameter type to TEST_P.
class ComposePlaced : public ::testing::TestWithParam<PlacedCase> {};

// One list of layers drives both sides: the reference reads the images through pointers, the
// surface gets copies of the same records with surfaces filled in. A change to a case therefore
// cannot reach one side alone.
TEST_P(ComposePlaced, MatchesTheFormulas) {
    const ref::Image page = randomImage(W, H, 1);
    const ref::Image picture = gradientImage(40, 28);
    const ref::Image mask = randomImage(32, 16, 3);
    std::vector<ref::Layer> layers;
    GetParam().setup(layers, picture, mask);

    auto target = surfaceOf(page);
    auto layerSurface = surfaceOf(picture);
    auto maskSurface = surfaceOf(mask);
    std::vector<PlacedLayer> records;
    for (const auto& l : layers) {
        PlacedLayer r = l.record;
        // A null surface stands for the target's own page.
        r.surface = l.page ? nullptr : layerSurface.get();
        // Masks without a picture keep a null surface; for shape masks the shape flag in the
        // record does the work.
        for (int k = 0; k < 2; ++k) r.masks[k].surface = l.masks[k] ? maskSurface.get() : nullptr;
        records.push_back(r);
    }
    // Composed into field 0 and read back from field 0 below; the default field of outputOf would
    // read the surface's own picture instead.
    ASSERT_TRUE(target->composeToField(0, records.data(), static_cast<int>(records.size())));
    expectNear(outputOf(*target, 0), ref::placed(page, layers), W, GetParam().name);
}

// Test names may hold only letters, digits and underscores, which the case names do not keep to,
// so the index is used. Inserting a case renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Cases, ComposePlaced, ::testing::ValuesIn(kPlacedCases),
                         [](const auto& caseInfo) { return "case" + std::to_string(caseInfo.index); });

TEST(ComposeToField, CountZeroIsTransparentAndSetsComposed) {
    auto target = surfaceOf(randomImage(W, H, 5));
    PlacedLayer page;
    // The record is valid but the count is 0, so not even the page may be drawn.
    ASSERT_TRUE(target->composeToField(0, &page, 0));
    EXPECT_TRUE(dynamic_cast<CpuFrameSurface&>(*target).composed());
    // All four channels are 0: transparent, not opaque black.
    EXPECT_EQ(outputOf(*target, 0), std::vector<std::uint8_t>(W * H * 4, 0));
    // Negative counts count as 0, and the frame count does not change.
    const auto frames = target->frameCount();
    ASSERT_TRUE(target->composeToField(0, &page, -3));
    EXPECT_EQ(target->frameCount(), frames);
}

// At half opacity every layer leaves a trace in the result, so drawing a ninth layer, or leaving
// out the eighth, would go past the tolerance.
TEST(ComposeToField, TwelveLayersDrawTheFirstEight) {
    const ref::Image page = randomImage(W, H, 6);
    auto target = surfaceOf(page);
    std::vector<std::unique_ptr<FrameSurface>> sources;
    std::vector<ref::Image> images;
    // All images are made before the loop below takes their addresses. Adding to the vector later
    // could move them and leave the reference layers with dangling pointers.
    for (int i = 0; i < 12; ++i) images.push_back(randomImage(W, H, 100 + i));
    std::vector<PlacedLayer> records(12);
    std::vector<ref::Layer> firstEight;
    for (int i = 0; i < 12; ++i) {
        sources.push_back(surfaceOf(images[i]));
        records[i].surface = sources.back().get();
        records[i].opacity = 0.5f;
        if (i < 8) firstEight.push_back(ref::Layer{records[i], &images[i]});
    }
    ASSERT_TRUE(target->composeToField(1, records.data(), 12));
    expectNear(outputOf(*target, 1), ref::placed(page, firstEight), W, "12 layers");
}

TEST(ComposeToField, ALayerOfTheTargetItselfIsThePage) {
    const ref::Image page = randomImage(W, H, 7);
    auto target = surfaceOf(page);
    PlacedLayer self;
    // The target cannot be both read as a layer and written, so its own pointer means the page,
    // the same as null.
    self.surface = target.get();
    self.opacity = 0.5f;
    setMatrix(self.transform, {1, 0, 9, 0, 1, 9, 0, 0, 1}); // unused for the page
    ASSERT_TRUE(target->composeToField(0, &self, 1));
    expectNear(outputOf(*target, 0), ref::placed(page, {ref::Layer{self, nullptr, true}}), W, "self");
}

TEST(ComposeToField, TheComposedFlagIsSharedByBothFields) {
    const ref::Image first = randomImage(W, H, 8);
    auto target = surfaceOf(first);
    // Field 1 now holds a plain copy of the page, which the compose below must hide but not
    // destroy.
    target->copyToField(1);
    const auto field1 = outputOf(*target, 1);
    EXPECT_EQ(field1, first.px);
    // Null records are fine with a count of 0.
    ASSERT_TRUE(target->composeToField(1, nullptr, 0));
    EXPECT_EQ(outputOf(*target, 1), std::vector<std::uint8_t>(W * H * 4, 0));
    // Only field 0 is copied, yet field 1 must go back from the composed picture to its earlier
    // copy. A flag kept for each field would leave field 1 transparent.
    target->copyToField(0);
    EXPECT_EQ(outputOf(*target, 1), first.px);
}

TEST(ComposeFrom, DrawsTheSourceAsPageAndCountsAFrame) {
    const ref::Image page = randomImage(W, H, 9);
    const ref::Image picture = gradientImage(40, 28);
    auto source = surfaceOf(page);
    auto layer = surfaceOf(picture);
    auto target = surface(W, H);
    PlacedLayer records[3];
    // Here the page is the source surface, so a record that points to it plays the part that null
    // or the target has in composeToField.
    records[0].surface = source.get(); // the page
    records[1].surface = layer.get();
    // The last two arguments must be the picture's size, or the layer turns about a point off its
    // centre.
    placement(records[1].transform, 0.8f, 0.1f, 30, 25, 40, 28);
    records[2].surface = target.get(); // the target itself: nothing
    const auto frames = target->frameCount();
    ASSERT_TRUE(target->composeFrom(source.get(), records, 3));
    // Unlike composeToField, which leaves the count alone, composeFrom replaces the surface's
    // picture and so counts as a new frame.
    EXPECT_EQ(target->frameCount(), frames + 1);
    expectNear(outputOf(*target), ref::placed(page, {ref::Layer{records[0], nullptr, true},
                                                      ref::Layer{records[1], &picture}}),
               W, "composeFrom");
}

TEST(ComposeFrom, ASourceOfAnotherSizeOrItselfIsRefused) {
    const ref::Image before = randomImage(W, H, 10);
    auto target = surfaceOf(before);
    // Only the width differs, so the check must compare both sides and not just the height.
    auto other = surface(W + 4, H);
    PlacedLayer page;
    const auto frames = target->frameCount();
    EXPECT_FALSE(target->composeFrom(other.get(), &page, 1));
    EXPECT_FALSE(target->composeFrom(target.get(), &page, 1));
    EXPECT_FALSE(target->composeFrom(nullptr, &page, 1));
    // A refusal leaves no mark: neither the count nor a byte of the picture may change.
    EXPECT_EQ(target->frameCount(), frames);
    EXPECT_EQ(outputOf(*target), before.px);
}

// Culling may only skip pixels that a layer leaves untouched, so the results must be equal byte
// for byte; a tolerance would hide a bound that is one pixel too tight.
TEST(ComposeCulling, EqualsTheUnculledKernelOverRandomTransforms) {
    std::mt19937 rng(2024);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const ref::Image page = randomImage(W, H, 11);
    const ref::Image picture = randomImage(36, 20, 12);
    const ref::Image mask = randomImage(16, 16, 13);
    auto layer = surfaceOf(picture);
    auto maskSurface = surfaceOf(mask);
    auto culled = surfaceOf(page);
    auto unculled = surfaceOf(page);
    // The switch exists on the CPU surface only. The reference cast throws if surfaceOf ever
    // returns another kind, so the test cannot quietly compare two culled results.
    dynamic_cast<CpuFrameSurface&>(*unculled).setPlacedCulling(false);
    for (int round = 0; round < 60; ++round) {
        PlacedLayer records[4];
        records[0].surface = nullptr;
        for (int i = 1; i < 4; ++i) {
            PlacedLayer& r = records[i];
            r.surface = layer.get();
            // Scales run from exp(-1.5) = 0.22 to exp(1.5) = 4.5, each axis by itself, and 3.2 is
            // just over pi, so all directions are covered.
            const float sx = std::exp(unit(rng) * 1.5f), sy = std::exp(unit(rng) * 1.5f), a = unit(rng) * 3.2f;
            // Centres fall in x -8..72 and y -6..54, beyond the 64 x 48 target on every side, so
            // layers partly off the target occur too.
            const float sh = unit(rng) * 0.5f, tx = unit(rng) * 40 + 32, ty = unit(rng) * 30 + 24;
            const float c = std::cos(a), s = std::sin(a);
            // 18 and 10 are the centre of the 36 x 20 picture. In every third round the bottom row
            // gives a perspective: w = 1 + gx * x + gy * y can fall to about -0.12 in the far
            // corner, so a bound taken from corners alone has to cope with a change of sign.
            setMatrix(r.transform, {c / sx, s / sx + sh, -(c * tx + s * ty) / sx + 18, -s / sy, c / sy,
                                    -(-s * tx + c * ty) / sy + 10, round % 3 == 0 ? unit(rng) * 0.01f : 0.0f,
                                    round % 3 == 0 ? unit(rng) * 0.01f : 0.0f, 1});
            if (i == 1 && round % 4 == 1) {
                // Scale 1 at a whole-pixel offset: the texel-exact path.
                setMatrix(r.transform, {1, 0, std::round(unit(rng) * 40), 0, 1, std::round(unit(rng) * 30), 0, 0, 1});
            }
            r.radius = round % 2 ? 4.0f : 0.0f;
            r.opacity = 0.9f;
            if (i == 2) {
                // A picture mask on layer 2, inverted in even rounds. Its 30 x 20 box starts
                // anywhere from -30 to 30 across and -20 to 20 down.
                r.masks[0].surface = maskSurface.get();
                r.masks[0].inverted = round % 2 == 0;
                setMatrix(r.masks[0].transform, {1.0f / 30, 0, unit(rng), 0, 1.0f / 20, unit(rng), 0, 0, 1});
            }
            if (i == 3) {
                r.masks[1].shape = true;
                // A square of 25 around the layer's own centre, turned with it, so mask and layer
                // usually overlap.
                placement(r.masks[1].transform, 25, a, tx, ty, 1, 1);
            }
        }
        ASSERT_TRUE(culled->composeToField(0, records, 4));
        ASSERT_TRUE(unculled->composeToField(0, records, 4));
        ASSERT_EQ(outputOf(*culled, 0), outputOf(*unculled, 0)) << "round " << round;
    }
}

// Transitions.

struct TransitionCase {
    const char* name;
    TransitionParams params;
    int keys; // keyed layers of random pictures over it
};

// Kinds as the table below uses them: 0 mix, 1 dip, 2 wipe, 3 push, 4 slide. The pattern picks the
// shape or direction and has no use in a mix or dip.
TransitionParams transition(int kind, float position, int pattern = 0) {
    TransitionParams p;
    p.kind = kind;
    p.position = position;
    p.pattern = pattern;
    // The three channels of each colour differ, so swapping red and blue would show.
    p.dipColor = 0x2080ff;
    p.borderColor = 0xffe000;
    return p;
}

// Lambdas called on the spot set the fields that transition() has no argument for. Random alpha in
// both sources makes the opaque case meaningful.
const TransitionCase kTransitionCases[] = {
    {"mix 0.3", transition(0, 0.3f), 0},
    {"dip 0.25", transition(1, 0.25f), 0},
    {"dip 0.75", transition(1, 0.75f), 0},
    {"wipe left to right", transition(2, 0.4f, 0), 0},
    {"wipe circle, soft, border", [] { auto p = transition(2, 0.5f, 7); p.softness = 0.1f; p.border = 0.05f; return p; }(), 0},
    {"wipe diamond reversed", [] { auto p = transition(2, 0.6f, 9); p.reverse = true; return p; }(), 0},
    {"push from the bottom", transition(3, 0.3f, 2), 0},
    {"slide from the top, reversed", [] { auto p = transition(4, 0.45f, 3); p.reverse = true; return p; }(), 0},
    {"mix with three keys and a fade", [] { auto p = transition(0, 0.5f); p.fade = 0.3f; return p; }(), 3},
    {"opaque at B with keys", [] { auto p = transition(0, 1.0f); p.opaque = true; return p; }(), 2},
};

class ComposeTransition : public ::testing::TestWithParam<TransitionCase> {};

// Both sides start from the same images, parameters and key levels. The target begins empty and is
// not one of the sources, which compose would refuse.
TEST_P(ComposeTransition, MatchesTheFormulas) {
    const ref::Image a = randomImage(W, H, 20), b = randomImage(W, H, 21);
    auto sa = surfaceOf(a), sb = surfaceOf(b);
    auto target = surface(W, H);
    std::vector<ref::Image> keyImages;
    // Filled completely before refKeys takes addresses into it, since a growing vector may move
    // its elements.
    for (int i = 0; i < GetParam().keys; ++i) keyImages.push_back(randomImage(W, H, 30 + i));
    std::vector<std::unique_ptr<FrameSurface>> keySurfaces;
    std::vector<KeyedLayer> keys;
    std::vector<std::pair<const ref::Image*, double>> refKeys;
    for (int i = 0; i < GetParam().keys; ++i) {
        keySurfaces.push_back(surfaceOf(keyImages[i]));
        keys.push_back({keySurfaces.back().get(), 0.7f});
        // 0.7f widened to double is the very level the surface gets; a plain 0.7 would be a
        // slightly different number.
        refKeys.emplace_back(&keyImages[i], 0.7f);
    }
    ASSERT_TRUE(target->compose(sa.get(), sb.get(), GetParam().params, keys.data(), static_cast<int>(keys.size())));
    expectNear(outputOf(*target), ref::transition(&a, &b, GetParam().params, refKeys, W, H), W, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Cases, ComposeTransition, ::testing::ValuesIn(kTransitionCases),
                         [](const auto& caseInfo) { return "case" + std::to_string(caseInfo.index); });

// A dip goes from A to the colour in the first half and from the colour to B in the second. With
// black, a quarter halves A (200 to 100, 100 to 50) and three quarters halves B (50 to 25, 250 to
// 125).
TEST(ComposeTransitionEdges, DipIsHalfWayAtAQuarterAndThreeQuarters) {
    auto a = surfaceOf(ref::Image{W, H, solid(W, H, {200, 100, 0, 255})});
    auto b = surfaceOf(ref::Image{W, H, solid(W, H, {0, 50, 250, 255})});
    auto target = surface(W, H);
    TransitionParams p = transition(1, 0.25f);
    p.dipColor = 0x000000;
    ASSERT_TRUE(target->compose(a.get(), b.get(), p, nullptr, 0));
    auto out = outputOf(*target);
    EXPECT_EQ(out[0], 100);
    EXPECT_EQ(out[1], 50);
    // The dip colour counts as opaque, so alpha does not sink along with the colour.
    EXPECT_EQ(out[3], 255);
    p.position = 0.75f;
    ASSERT_TRUE(target->compose(a.get(), b.get(), p, nullptr, 0));
    out = outputOf(*target);
    EXPECT_EQ(out[1], 25);
    EXPECT_EQ(out[2], 125);
}

// White against black turns the blue byte into the wipe's weight, so the width of the edge can be
// counted directly in the first row.
TEST(ComposeTransitionEdges, AHardWipeIsStillAboutOnePixelSoft) {
    auto a = surfaceOf(ref::Image{W, H, solid(W, H, {255, 255, 255, 255})});
    auto b = surfaceOf(ref::Image{W, H, solid(W, H, {0, 0, 0, 255})});
    auto target = surface(W, H);
    ASSERT_TRUE(target->compose(a.get(), b.get(), transition(2, 0.5f, 0), nullptr, 0));
    const auto out = outputOf(*target);
    int between = 0;
    for (int x = 0; x < W; ++x) {
        const int v = out[4 * x];
        if (v != 0 && v != 255) ++between;
        if (x > 0) {
            EXPECT_GE(v, out[4 * (x - 1)]) << x; // B (black) on the left, A on the right
        }
    }
    // At least one pixel in between shows that the edge is smoothed, and at most two that it is
    // not blurred.
    EXPECT_GE(between, 1);
    EXPECT_LE(between, 2);
}

// Every pixel names its own source, so an error of a single column shows at the exact place.
TEST(ComposeTransitionEdges, PushHalfWayOn1920Columns) {
    constexpr int PW = 1920, PH = 2;
    ref::Image a{PW, PH, std::vector<std::uint8_t>(PW * PH * 4)}, b = a;
    for (int x = 0; x < PW; ++x) {
        for (int y = 0; y < PH; ++y) {
            // Blue and green hold the low and high byte of the column, as 1920 does not fit in one
            // byte: column 1000 is 232 and 3, and 232 + 3 * 256 = 1000. Red tells A (1) from B
            // (2).
            setPixel(a.px, PW, x, y, {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(x >> 8), 1, 255});
            setPixel(b.px, PW, x, y, {static_cast<std::uint8_t>(x & 255), static_cast<std::uint8_t>(x >> 8), 2, 255});
        }
    }
    auto sa = surfaceOf(a), sb = surfaceOf(b);
    auto target = surface(PW, PH);
    ASSERT_TRUE(target->compose(sa.get(), sb.get(), transition(3, 0.5f, 0), nullptr, 0));
    const auto out = outputOf(*target);
    for (int x = 0; x < PW; ++x) {
        const std::uint8_t* p = &out[4 * x];
        const int from = p[0] | p[1] << 8;
        // Half of 1920 is 960: column 0 shows B's column 960, column 959 B's last, and column 960
        // A's column 0. The shift is whole, so the values must be exact and not blended.
        if (x < 960) {
            ASSERT_EQ(p[2], 2) << x;
            ASSERT_EQ(from, x + 960) << x;
        } else {
            ASSERT_EQ(p[2], 1) << x;
            ASSERT_EQ(from, x - 960) << x;
        }
    }
}

TEST(ComposeTransitionEdges, RulesOfTheSourcesAndKeys) {
    const ref::Image img = randomImage(W, H, 40);
    auto a = surfaceOf(img);
    auto target = surface(W, H);
    auto small = surface(W / 2, H);
    // Drawing overwrites the target, so it may be neither side.
    EXPECT_FALSE(target->compose(target.get(), a.get(), transition(0, 0.5f), nullptr, 0));
    EXPECT_FALSE(target->compose(a.get(), target.get(), transition(0, 0.5f), nullptr, 0));
    // An absent or mismatched side is opaque black; keys of another size, the
    // target itself or level 0 are skipped.
    const KeyedLayer keys[3] = {{small.get(), 1.0f}, {target.get(), 1.0f}, {a.get(), 0.0f}};
    // A has the wrong width and B is absent, so both sides are black. Each key is skipped for a
    // different reason, and any that was drawn would fail the exact comparison.
    ASSERT_TRUE(target->compose(small.get(), nullptr, transition(0, 0.0f), keys, 3));
    std::vector<std::uint8_t> black(W * H * 4, 0);
    for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
    EXPECT_EQ(outputOf(*target), black);
}

} // namespace
} // namespace qn::capture
