#include <qn/capture/WebcamModes.h>

#include <gtest/gtest.h>

#include <cerrno>

using namespace qn::capture;
using qn::scanout::FrameRate;
using qn::scanout::WebcamInputOptions;

namespace {

WebcamChannelMode channel(int w, int h, FrameRate rate, bool interlaced = false) { return {w, h, rate, interlaced}; }
WebcamInputOptions request(int w = 0, int h = 0, double fps = 0) {
    WebcamInputOptions o;
    o.width = w;
    o.height = h;
    o.fps = fps;
    return o;
}

} // namespace

TEST(WebcamModes, DuplicatesWithinAHundredthAreOneAndTheListIsSorted) {
    const auto modes = uniqueWebcamModes({{1920, 1080, 30}, {640, 480, 30}, {1920, 1080, 30}, {1920, 1080, 29.995},
                                          {1280, 720, 30}, {1280, 720, 60}});
    EXPECT_EQ(modes, (std::vector<WebcamMode>{{1920, 1080, 30}, {1280, 720, 60}, {1280, 720, 30}, {640, 480, 30}}));
}

TEST(WebcamModes, TheChoiceTable) {
    const std::vector<WebcamMode> camera = {{1920, 1080, 30}, {1280, 720, 60}, {1280, 720, 30}, {640, 480, 30}};
    const std::vector<WebcamMode> fourK = {{3840, 2160, 30}, {4096, 2160, 25}};
    const std::vector<WebcamMode> many = {{1920, 1080, 60}, {1920, 1080, 30}, {1920, 1080, 15}};
    struct Case {
        const char* name;
        const std::vector<WebcamMode>* modes;
        WebcamInputOptions options;
        WebcamChannelMode channel;
        WebcamMode chosen;
    };
    const Case cases[] = {
        {"largest that fits, highest rate below 50", &camera, request(), channel(1920, 1080, {50, 1}), {1920, 1080, 30}},
        {"1080i50: 50 and 25 miss, lowest at or above 25", &camera, request(), channel(1920, 1080, {25, 1}, true),
         {1920, 1080, 30}},
        {"a request of 1280x720 at 60 wins", &camera, request(1280, 720, 60), channel(1920, 1080, {50, 1}),
         {1280, 720, 60}},
        {"29.97 asked of a 30 fps camera is the fallback's", &camera, request(0, 0, 29.97),
         channel(1920, 1080, {25, 1}), {1920, 1080, 30}},
        {"larger than the channel in every mode: the smallest", &fourK, request(), channel(1280, 720, {50, 1}),
         {3840, 2160, 30}},
        {"a size the camera lacks is ignored", &camera, request(1024, 768), channel(1280, 720, {25, 1}),
         {1280, 720, 30}},
        {"29.97 lies within no tolerance of 30", &many, request(), channel(1920, 1080, {30000, 1001}), {1920, 1080, 30}},
        {"lowest at or above the channel's rate", &many, request(), channel(1920, 1080, {25, 1}), {1920, 1080, 30}},
        {"an interlaced channel takes its field rate", &many, request(), channel(1920, 1080, {30, 1}, true),
         {1920, 1080, 60}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chooseWebcamMode(uniqueWebcamModes(*c.modes), c.options, c.channel), c.chosen) << c.name;
    EXPECT_EQ(chooseWebcamMode({}, request(), channel(1920, 1080, {25, 1})), WebcamMode{});
}

TEST(WebcamModes, ExactRatesFromFps) {
    struct Case {
        double fps;
        FrameRate rate;
    };
    const Case cases[] = {{29.97, {30000, 1001}}, {59.94, {60000, 1001}}, {23.976, {24000, 1001}},
                          {119.88, {120000, 1001}}, {25.0, {25, 1}}, {30.0, {30, 1}}, {25.004, {25, 1}},
                          {12.5, {12500, 1000}}, {7.5, {7500, 1000}}, {1.0, {1, 1}}};
    for (const Case& c : cases) EXPECT_EQ(frameRateFromFps(c.fps), c.rate) << c.fps;
}

TEST(WebcamModes, ErrorTexts) {
    EXPECT_EQ(webcamErrorText(EBUSY), "the camera is in use by another application");
    EXPECT_EQ(webcamErrorText(ENODEV), "camera disconnected");
    EXPECT_EQ(webcamErrorText(ENXIO), "camera disconnected");
    EXPECT_EQ(webcamErrorText(EACCES).rfind("camera access denied (", 0), 0u);
    EXPECT_EQ(webcamErrorText(EPERM), webcamErrorText(EACCES));
    EXPECT_EQ(webcamErrorText(EIO), "camera error 0x00000005");
    EXPECT_EQ(webcamErrorText(0xabc), "camera error 0x00000abc");
}
