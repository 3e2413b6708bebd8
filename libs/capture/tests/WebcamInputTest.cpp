#include "SimulatedCamera.h"

#include <qn/capture/WebcamInput.h>
#include <qn/test/Wait.h>
#include <qn/web/Log.h>

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

using namespace qn::capture;
using namespace qn::capture::test;
using qn::scanout::FrameRate;
using qn::scanout::InputVideoFrame;

namespace {

SimCamera camera(std::vector<SimFormat> formats, std::string node = "/dev/video0", std::string name = "Sim Cam",
                 std::string link = "/dev/v4l/by-id/usb-Sim_Cam-video-index0") {
    SimCamera c;
    c.node = std::move(node);
    c.name = std::move(name);
    c.link = std::move(link);
    c.formats = std::move(formats);
    return c;
}

qn::scanout::WebcamInputOptions options(std::string name = "Sim Cam", std::string device = {}) {
    qn::scanout::WebcamInputOptions o;
    o.name = std::move(name);
    o.device = std::move(device);
    return o;
}

std::size_t logged(const std::string& text) {
    std::size_t n = 0;
    for (const auto& e : qn::recentLogEntries(4000))
        if (e.message == text) ++n;
    return n;
}

// What the callback saw, copied while the frame was valid.
struct Seen {
    std::mutex lock;
    int frames = 0;
    InputVideoFrame last;
    std::vector<std::uint8_t> bars; // BGRA of the four bar centres, middle row

    void take(const InputVideoFrame& f) {
        std::lock_guard g(lock);
        ++frames;
        last = f;
        last.data = nullptr;
        bars.clear();
        const std::int64_t row = f.height / 2;
        for (int bar = 0; bar < 4; ++bar) {
            const std::int64_t x = f.width * (2 * bar + 1) / 8;
            const std::uint8_t* p = f.data + row * f.stride + x * 4;
            bars.insert(bars.end(), p, p + 4);
        }
    }
    int count() {
        std::lock_guard g(lock);
        return frames;
    }
};

WebcamChannelMode hd(FrameRate rate = {25, 1}) { return {1920, 1080, rate, false}; }

} // namespace

TEST(Webcam, EachFormatArrivesAsOpaqueBgraOfThePattern) {
    for (const std::uint32_t fourcc : {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_MJPEG}) {
        SCOPED_TRACE(fourcc);
        auto sim = std::make_shared<SimulatedCameras>(std::vector{camera({{fourcc, 640, 360, {{30, 1}}}})});
        Seen seen; // outlives the input, whose thread writes to it
        auto input = createWebcamInput(options(), hd(), sim);
        ASSERT_TRUE(input->start([&](const InputVideoFrame& f) { seen.take(f); }, {}));
        ASSERT_TRUE(qn::test::waitUntil([&] { return seen.count() >= 3; }, 10'000));
        {
            std::lock_guard g(seen.lock);
            EXPECT_EQ(seen.last.format, qn::scanout::PixelFormat::BGRA);
            EXPECT_EQ(seen.last.width, 640);
            EXPECT_EQ(seen.last.height, 360);
            EXPECT_EQ(seen.last.stride, 640 * 4);
            EXPECT_TRUE(seen.last.opaque);
            EXPECT_EQ(seen.last.rate, (FrameRate{30, 1}));
            for (int bar = 0; bar < 4; ++bar)
                for (int c = 0; c < 3; ++c) // BGRA against RGB
                    EXPECT_NEAR(seen.bars[std::size_t(bar) * 4 + c], kBarRgb[bar][2 - c], 12) << "bar " << bar;
        }
        const auto status = input->status();
        EXPECT_EQ(status.state, qn::scanout::InputReceiving);
        EXPECT_EQ(status.description, "640x360 30p");
        EXPECT_GE(status.framesIn, 3);
        EXPECT_EQ(sim->chosenFourcc("/dev/video0"), fourcc);
        input->stop();
        EXPECT_EQ(input->status().state, qn::scanout::InputStopped);
        EXPECT_EQ(input->status().description, "640x360 30p"); // kept after stop
        EXPECT_EQ(sim->openDescriptors(), 0);
    }
    EXPECT_GE(logged("Webcam 'Sim Cam': receiving 640x360 30p"), 3u);
    EXPECT_GE(logged("Webcam 'Sim Cam': 640x360 at 30 fps"), 3u);
}

TEST(Webcam, UncompressedBeatsJpegAtTheSameModeAndTheModeSuitsTheChannel) {
    struct Case {
        const char* name;
        std::vector<SimFormat> formats;
        WebcamChannelMode channel;
        std::uint32_t fourcc;
        FrameRate rate;
    };
    const Case cases[] = {
        {"MJPG first, NV12 second",
         {{V4L2_PIX_FMT_MJPEG, 1280, 720, {{30, 1}}}, {V4L2_PIX_FMT_NV12, 1280, 720, {{30, 1}}}}, hd(),
         V4L2_PIX_FMT_NV12, {30, 1}},
        {"MJPG only", {{V4L2_PIX_FMT_MJPEG, 1280, 720, {{30, 1}}}}, hd(), V4L2_PIX_FMT_MJPEG, {30, 1}},
        {"a 720p50 channel",
         {{V4L2_PIX_FMT_MJPEG, 1920, 1080, {{60, 1}, {30, 1}}}, {V4L2_PIX_FMT_YUYV, 1280, 720, {{60, 1}, {50, 1}}}},
         {1280, 720, {50, 1}, false}, V4L2_PIX_FMT_YUYV, {50, 1}},
        {"29.97 made exact", {{V4L2_PIX_FMT_YUYV, 640, 480, {{30000, 1001}}}}, hd({30000, 1001}), V4L2_PIX_FMT_YUYV,
         {30000, 1001}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto sim = std::make_shared<SimulatedCameras>(std::vector{camera(c.formats)});
        Seen seen; // outlives the input, whose thread writes to it
        auto input = createWebcamInput(options(), c.channel, sim);
        ASSERT_TRUE(input->start([&](const InputVideoFrame& f) { seen.take(f); }, {}));
        ASSERT_TRUE(qn::test::waitUntil([&] { return seen.count() >= 1; }, 10'000));
        EXPECT_EQ(sim->chosenFourcc("/dev/video0"), c.fourcc);
        EXPECT_EQ(sim->chosenRate("/dev/video0"), c.rate);
        std::lock_guard g(seen.lock);
        EXPECT_EQ(seen.last.rate, c.rate);
    }
}

TEST(Webcam, TheCameraByItsLinkThenByItsName) {
    const std::vector<SimFormat> formats = {{V4L2_PIX_FMT_YUYV, 320, 240, {{30, 1}}}};
    SimCamera meta = camera(formats, "/dev/video1", "Cam A", "/dev/v4l/by-id/usb-Cam_A-video-index1");
    meta.captures = false;
    auto sim = std::make_shared<SimulatedCameras>(std::vector{
        meta, camera(formats, "/dev/video2", "Cam A", "/dev/v4l/by-id/usb-Cam_A-video-index0"),
        camera(formats, "/dev/video3", "Cam B", "/dev/v4l/by-id/usb-Cam_B-video-index0")});
    struct Case {
        std::string device, name, node; // node "": not found
    };
    const Case cases[] = {
        {"/dev/v4l/by-id/usb-Cam_B-video-index0", "Cam A", "/dev/video3"}, // the link wins
        {"/dev/v4l/by-id/gone", "Cam A", "/dev/video2"},                    // the name, past the metadata node
        {"", "Cam B", "/dev/video3"},
        {"/dev/v4l/by-id/gone", "", ""},
        {"", "Cam C", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " " + c.name);
        Seen seen; // outlives the input, whose thread writes to it
        auto input = createWebcamInput(options(c.name, c.device), hd(), sim);
        const bool started = input->start([&](const InputVideoFrame& f) { seen.take(f); }, {});
        if (c.node.empty()) {
            EXPECT_FALSE(started);
            EXPECT_EQ(input->status().state, qn::scanout::InputError);
            EXPECT_EQ(input->status().message, "camera not connected");
            continue;
        }
        ASSERT_TRUE(started);
        EXPECT_NE(sim->chosenFourcc(c.node), 0u);
        input->stop();
    }
    EXPECT_GE(logged("Webcam 'Cam C': camera not connected"), 1u);
}

TEST(Webcam, CamerasThatCannotBeOpenedSayWhy) {
    struct Case {
        int error;
        std::string text;
    };
    const Case cases[] = {{EBUSY, "the camera is in use by another application"},
                          {EACCES, webcamErrorText(EACCES)},
                          {ENODEV, "camera disconnected"}};
    for (const Case& c : cases) {
        SimCamera broken = camera({{V4L2_PIX_FMT_YUYV, 320, 240, {{30, 1}}}});
        broken.openErrno = c.error;
        auto sim = std::make_shared<SimulatedCameras>(std::vector{broken});
        auto input = createWebcamInput(options(), hd(), sim);
        EXPECT_FALSE(input->start({}, {}));
        EXPECT_EQ(input->status().state, qn::scanout::InputError);
        EXPECT_EQ(input->status().message, c.text);
    }
    // A camera without a usable format.
    auto sim = std::make_shared<SimulatedCameras>(
        std::vector{camera({{V4L2_PIX_FMT_RGB565, 320, 240, {{30, 1}}}})});
    auto input = createWebcamInput(options(), hd(), sim);
    EXPECT_FALSE(input->start({}, {}));
    EXPECT_EQ(input->status().message, "the camera offers no usable video format");
}

TEST(Webcam, UnpluggedWhileReceiving) {
    auto sim = std::make_shared<SimulatedCameras>(
        std::vector{camera({{V4L2_PIX_FMT_YUYV, 320, 240, {{60, 1}}}}, "/dev/video0", "Unplug Cam")});
    Seen seen; // outlives the input, whose thread writes to it
    auto input = createWebcamInput(options("Unplug Cam"), hd(), sim);
    ASSERT_TRUE(input->start([&](const InputVideoFrame& f) { seen.take(f); }, {}));
    ASSERT_TRUE(qn::test::waitUntil([&] { return seen.count() >= 2; }, 10'000));
    sim->unplug("/dev/video0");
    ASSERT_TRUE(qn::test::waitUntil([&] { return input->status().state == qn::scanout::InputError; }, 10'000));
    EXPECT_EQ(input->status().message, "camera disconnected");
    const int frames = seen.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen.count(), frames);
    EXPECT_EQ(logged("Webcam 'Unplug Cam': camera disconnected"), 1u);
    input->stop();
    EXPECT_EQ(sim->openDescriptors(), 0);
}

TEST(Webcam, ACameraThatGoesSilentIsReportedWaitingAndComesBack) {
    auto sim = std::make_shared<SimulatedCameras>(std::vector{camera({{V4L2_PIX_FMT_YUYV, 320, 240, {{30, 1}}}})});
    Seen seen; // outlives the input, whose thread writes to it
    auto input = createWebcamInput(options(), hd(), sim);
    ASSERT_TRUE(input->start([&](const InputVideoFrame& f) { seen.take(f); }, {}));
    ASSERT_TRUE(qn::test::waitUntil([&] { return seen.count() >= 2; }, 10'000));
    sim->setSilent("/dev/video0", true);
    ASSERT_TRUE(qn::test::waitUntil([&] { return input->status().state == qn::scanout::InputWaiting; }, 10'000));
    EXPECT_EQ(input->status().message, "the camera sends no video");
    sim->setSilent("/dev/video0", false);
    ASSERT_TRUE(qn::test::waitUntil([&] { return input->status().state == qn::scanout::InputReceiving; }, 10'000));
    EXPECT_EQ(input->status().message, "");
}

// stop() from the picture callback would join the capture thread from itself:
// refused, the camera runs on.
TEST(Webcam, StopFromThePictureCallbackIsRefused) {
    auto sim = std::make_shared<SimulatedCameras>(
        std::vector{camera({{V4L2_PIX_FMT_YUYV, 320, 240, {{60, 1}}}}, "/dev/video0", "Self Stop Cam")});
    Seen seen; // outlives the input, whose thread writes to it
    std::atomic<int> calls{0};
    auto input = createWebcamInput(options("Self Stop Cam"), hd(), sim);
    ASSERT_TRUE(input->start(
        [&](const InputVideoFrame& f) {
            if (calls.fetch_add(1) == 0) input->stop();
            seen.take(f);
        },
        {}));
    ASSERT_TRUE(qn::test::waitUntil([&] { return seen.count() >= 3; }, 10'000));
    EXPECT_EQ(input->status().state, qn::scanout::InputReceiving);
    EXPECT_EQ(logged("Webcam 'Self Stop Cam': stop called from its own thread; ignored"), 1u);
    input->stop();
    EXPECT_EQ(input->status().state, qn::scanout::InputStopped);
    EXPECT_EQ(sim->openDescriptors(), 0);
}
