// The microphone on the test run's PulseAudio server (scripts/services.sh):
// null sinks and their monitors, module-sine-source, modules unloaded while
// recording; and the webcam input with its sound.

#include "SimulatedCamera.h"

#include <qn/capture/MicrophoneCapture.h>
#include <qn/capture/WebcamInput.h>
#include <qn/test/Wait.h>
#include <qn/web/Log.h>

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sys/wait.h>
#include <unistd.h>

using namespace qn::capture;

namespace {

std::string run(const std::string& command, int* code = nullptr) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        const int status = ::pclose(p);
        if (code) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string unique(const std::string& stem) {
    static int n = 0;
    return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++);
}

// A module of the server, unloaded with the object (or before, by unload()).
class Module {
public:
    explicit Module(const std::string& arguments) { index_ = run("pactl load-module " + arguments); }
    ~Module() { unload(); }
    bool loaded() const { return !index_.empty(); }
    void unload() {
        if (!index_.empty()) run("pactl unload-module " + index_);
        index_.clear();
    }

private:
    std::string index_;
};

// Everything a capture delivered, left channel and the block shapes.
struct Recorded {
    std::mutex lock;
    std::vector<float> left, right;
    bool shapesOk = true;
    void take(const qn::scanout::InputAudio& a) {
        std::lock_guard g(lock);
        shapesOk = shapesOk && a.channelCount == 2 && a.sampleRate == 48000 && a.samplesPerChannel > 0;
        left.insert(left.end(), a.channels[0], a.channels[0] + a.samplesPerChannel);
        right.insert(right.end(), a.channels[1], a.channels[1] + a.samplesPerChannel);
    }
    std::size_t size() {
        std::lock_guard g(lock);
        return left.size();
    }
    // Level and frequency of the last `count` samples of the left channel.
    void measure(std::size_t count, double& rms, double& hz) {
        std::lock_guard g(lock);
        const std::size_t from = left.size() - std::min(count, left.size());
        double sum = 0;
        int crossings = 0;
        for (std::size_t i = from; i < left.size(); ++i) {
            sum += double(left[i]) * left[i];
            if (i > from && left[i - 1] < 0 && left[i] >= 0) ++crossings;
        }
        const double n = double(left.size() - from);
        rms = std::sqrt(sum / n);
        hz = crossings * 48000.0 / n;
    }
};

std::size_t logged(const std::string& text) {
    std::size_t n = 0;
    for (const auto& e : qn::recentLogEntries(4000))
        if (e.message == text) ++n;
    return n;
}

class Microphone : public ::testing::Test {
protected:
    void SetUp() override {
        int code = -1;
        run("pactl info", &code);
        ASSERT_EQ(code, 0) << "no PulseAudio server: run the tests through scripts/test.sh (scripts/services.sh)";
    }
};

// Plays a sine into a sink with pacat until destroyed.
class Tone {
public:
    Tone(const std::string& sink, double hz, float amplitude) {
        file_ = "/tmp/" + unique("qn-tone") + ".raw";
        std::ofstream out(file_, std::ios::binary);
        for (int i = 0; i < 48000 * 20; ++i) {
            const float v = amplitude * float(std::sin(2 * std::numbers::pi * hz * i / 48000.0));
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
            out.write(reinterpret_cast<const char*>(&v), sizeof v);
        }
        out.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string device = "--device=" + sink;
            ::execlp("pacat", "pacat", device.c_str(), "--format=float32le", "--rate=48000", "--channels=2",
                     "--latency-msec=20", file_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Tone() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        std::remove(file_.c_str());
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

} // namespace

TEST_F(Microphone, AToneThroughASinksMonitor) {
    const std::string sink = unique("qn_mic_sink");
    Module null("module-null-sink sink_name=" + sink + " sink_properties=device.description=Mic_Test_Sink");
    ASSERT_TRUE(null.loaded());
    MicrophoneCapture capture(sink + ".monitor");
    Recorded recorded;
    std::string error;
    ASSERT_TRUE(capture.start([&](const qn::scanout::InputAudio& a) { recorded.take(a); }, error)) << error;
    EXPECT_EQ(capture.name(), "Monitor of Mic_Test_Sink");
    Tone tone(sink, 1000, 0.5f);
    // A loaded machine may starve pacat now and then: a clean 200 ms is
    // enough, with the tone's level and frequency.
    double rms = 0, hz = 0;
    const bool clean = qn::test::waitUntil(
        [&] {
            if (recorded.size() < 9600) return false;
            recorded.measure(9600, rms, hz);
            return std::fabs(rms - 0.5 / std::sqrt(2.0)) < 0.03 && std::fabs(hz - 1000) < 20;
        },
        15'000, 20);
    EXPECT_TRUE(clean) << "level " << rms << ", " << hz << " Hz";
    std::lock_guard g(recorded.lock);
    EXPECT_TRUE(recorded.shapesOk);
    EXPECT_EQ(recorded.left, recorded.right);
    EXPECT_GE(logged("Recording audio from 'Monitor of Mic_Test_Sink'"), 1u);
}

TEST_F(Microphone, StartFailuresAndTheDefaultSource) {
    const std::string sink = unique("qn_mic_plain");
    Module null("module-null-sink sink_name=" + sink + " sink_properties=device.description=Plain_Sink");
    struct Case {
        std::string device, error;
    };
    const Case cases[] = {{sink, "no capture service on Plain_Sink"}, {"qn_no_such_source", "audio input not found"}};
    for (const Case& c : cases) {
        MicrophoneCapture capture(c.device);
        std::string error;
        EXPECT_FALSE(capture.start({}, error));
        EXPECT_EQ(error, c.error);
    }
    MicrophoneCapture fallback("");
    std::string error;
    EXPECT_TRUE(fallback.start({}, error)) << error;
    EXPECT_FALSE(fallback.name().empty());
}

TEST_F(Microphone, ASineSourceAndItsRemovalWhileRecording) {
    const std::string source = unique("qn_sine");
    auto sine = std::make_unique<Module>("module-sine-source source_name=" + source + " rate=48000 frequency=440");
    ASSERT_TRUE(sine->loaded());
    MicrophoneCapture capture(source);
    Recorded recorded;
    std::atomic<int> lost{0};
    std::string reason;
    std::string error;
    ASSERT_TRUE(capture.start([&](const qn::scanout::InputAudio& a) { recorded.take(a); }, error,
                              [&](const std::string& why) {
                                  reason = why;
                                  ++lost;
                              }))
        << error;
    ASSERT_TRUE(qn::test::waitUntil([&] { return recorded.size() >= 48000; }, 15'000));
    double rms = 0, hz = 0;
    recorded.measure(48000, rms, hz);
    EXPECT_NEAR(hz, 440, 10);
    EXPECT_GT(rms, 0.05);
    sine->unload();
    ASSERT_TRUE(qn::test::waitUntil([&] { return lost.load() == 1; }, 10'000));
    EXPECT_EQ(reason, "device removed");
    EXPECT_EQ(logged("Audio input '" + capture.name() + "': device removed"), 1u);
    capture.stop();
    EXPECT_EQ(lost.load(), 1);
}

TEST_F(Microphone, WebcamWithItsSoundAndASoundThatGoesAway) {
    using namespace qn::capture::test;
    const std::string source = unique("qn_cam_mic");
    Module sine("module-sine-source source_name=" + source + " rate=48000 frequency=500 source_properties=device.description=Cam_Mic");
    ASSERT_TRUE(sine.loaded());
    SimCamera cam;
    cam.name = "Mic Cam";
    cam.formats = {{V4L2_PIX_FMT_YUYV, 320, 240, {{30, 1}}}};
    auto sim = std::make_shared<SimulatedCameras>(std::vector{cam});
    qn::scanout::WebcamInputOptions options;
    options.name = "Mic Cam";
    options.audioDevice = source;
    auto input = createWebcamInput(options, {1920, 1080, {25, 1}, false}, sim);
    Recorded recorded;
    std::atomic<int> frames{0};
    ASSERT_TRUE(input->start([&](const qn::scanout::InputVideoFrame&) { ++frames; },
                             [&](const qn::scanout::InputAudio& a) { recorded.take(a); }));
    ASSERT_TRUE(qn::test::waitUntil([&] { return frames > 2 && recorded.size() > 4800; }, 15'000));
    EXPECT_EQ(input->status().description, "320x240 30p, audio: Cam_Mic");

    sine.unload();
    ASSERT_TRUE(qn::test::waitUntil(
        [&] { return input->status().description == "320x240 30p, no audio (device removed)"; }, 10'000));
    const int before = frames;
    ASSERT_TRUE(qn::test::waitUntil([&] { return frames > before + 2; }, 10'000));
    EXPECT_EQ(input->status().state, qn::scanout::InputReceiving);
    input->stop();

    // A microphone that cannot start: the camera goes on without sound.
    options.audioDevice = "qn_no_such_source";
    auto silent = createWebcamInput(options, {1920, 1080, {25, 1}, false}, sim);
    frames = 0;
    ASSERT_TRUE(silent->start([&](const qn::scanout::InputVideoFrame&) { ++frames; }, {}));
    ASSERT_TRUE(qn::test::waitUntil([&] { return frames > 1; }, 10'000));
    EXPECT_EQ(silent->status().description, "320x240 30p, no audio (audio input not found)");
    EXPECT_GE(logged("Webcam 'Mic Cam': no audio: audio input not found"), 1u);
}

// The webcam's sound comes on the microphone's thread: stop() from its
// callback is refused like one from the picture callback.
TEST_F(Microphone, WebcamStopFromTheSoundCallbackIsRefused) {
    using namespace qn::capture::test;
    const std::string source = unique("qn_cam_self_stop");
    Module sine("module-sine-source source_name=" + source + " rate=48000 frequency=500");
    ASSERT_TRUE(sine.loaded());
    SimCamera cam;
    cam.name = "Self Stop Mic Cam";
    cam.formats = {{V4L2_PIX_FMT_YUYV, 320, 240, {{30, 1}}}};
    auto sim = std::make_shared<SimulatedCameras>(std::vector{cam});
    qn::scanout::WebcamInputOptions options;
    options.name = cam.name;
    options.audioDevice = source;
    auto input = createWebcamInput(options, {1920, 1080, {25, 1}, false}, sim);
    std::atomic<int> blocks{0};
    ASSERT_TRUE(input->start({}, [&](const qn::scanout::InputAudio&) {
        if (blocks.fetch_add(1) == 0) input->stop();
    }));
    ASSERT_TRUE(qn::test::waitUntil(
        [&] { return blocks > 3 && input->status().state == qn::scanout::InputReceiving; }, 15'000));
    EXPECT_EQ(logged("Webcam 'Self Stop Mic Cam': stop called from its own thread; ignored"), 1u);
    input->stop();
    EXPECT_EQ(input->status().state, qn::scanout::InputStopped);
}
