// A "webcam" channel: a simulated camera behind the device layer and a sine
// source of the test run's PulseAudio server as its microphone reach the
// program picture and the outputs' sound.

#include <gtest/gtest.h>

#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/channel/WebcamSource.h>
#include <qn/test/Wait.h>

#include <linux/videodev2.h>

#include <cstdio>
#include <unistd.h>

#include "ChannelPartsSupport.h"
#include "FakeOutputs.h"
#include "SimulatedCamera.h"

using namespace qn;
using namespace qn::channel;

namespace {

// Runs pactl through the shell and returns what it prints, without the newlines at the end. Error
// text is thrown away, so a failed command shows only as an empty result. The arguments go into
// the command line unquoted and must suit the shell as they are.
std::string pactl(const std::string& arguments) {
    std::string out;
    if (FILE* p = ::popen(("pactl " + arguments + " 2>/dev/null").c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

int byteOf(std::uint32_t pixel, int shift) { return static_cast<int>(pixel >> shift & 0xFF); }

ChannelConfig webcamChannel(bool audio, const std::string& source) {
    ChannelConfig config;
    config.id = "cam";
    config.name = "Webcam";
    config.source = "webcam";
    // Has to match the name the test gives its simulated camera.
    config.webcam.name = "Channel Cam";
    // Set even when audio is off, so that run shows that the switch alone keeps the microphone
    // out.
    config.webcam.audioDevice = source;
    config.audio = audio;
    config.inputFit = StretchMode::Stretch;
    config.format = "custom";
    config.width = 64;
    config.height = 36;
    OutputConfig out;
    out.id = "o1";
    out.type = "ndi";
    config.outputs = {out};
    return config;
}

} // namespace

TEST(WebcamChannel, CameraPictureAndMicrophoneSoundReachTheOutputs) {
    // The process id keeps the source names of test runs on one server apart.
    const std::string source = "qn_webcam_channel_" + std::to_string(::getpid());
    // On success load-module prints the module's index, which is kept to unload it at the end.
    const std::string module =
        pactl("load-module module-sine-source source_name=" + source + " rate=48000 frequency=600");
    ASSERT_FALSE(module.empty()) << "no PulseAudio server: run the tests through scripts/test.sh";

    for (const bool audio : {true, false}) {
        SCOPED_TRACE(audio);
        capture::test::SimCamera cam;
        cam.name = "Channel Cam";
        cam.formats = {{V4L2_PIX_FMT_YUYV, 320, 180, {{25, 1}}}};
        auto sim = std::make_shared<capture::test::SimulatedCameras>(std::vector{cam});
        test::FakeOutput* fake = nullptr;
        test::ReplaceableParts parts;
        // Hands the simulated cameras to the webcam input, so no camera is needed on the machine.
        // The factories capture by reference, which is why what they use is declared before the
        // channel.
        parts.inputFactory = [&](const ChannelConfig& c) { return makeWebcamInput(c, sim); };
        parts.outputFactory = [&](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>&)
            -> std::unique_ptr<scanout::VideoOutput> {
            auto output = std::make_unique<test::FakeOutput>(o.type);
            output->format = {scanout::PixelFormat::BGRA, false, false, 0.0f};
            // Ownership goes to the channel with the return; the test keeps this pointer to read
            // frames and sound while the channel lives.
            fake = output.get();
            return output;
        };
        Channel channel(webcamChannel(audio, source), capture::createCpuContext(1), false, 8091, parts.parts());
        ASSERT_TRUE(channel.start());
        ASSERT_NE(fake, nullptr);
        // The camera's left bar (220, 30, 30) at the picture's first pixel.
        EXPECT_TRUE(qn::test::waitUntil(
            [&] {
                const auto frames = fake->frames();
                if (frames.empty()) return false;
                const std::uint32_t p = frames.back().firstPixel;
                // The camera delivers YUYV, so the colours come back slightly off. Red passes from
                // 206 to 234, green and blue from 16 to 44.
                return std::abs(byteOf(p, 16) - 220) <= 14 && std::abs(byteOf(p, 8) - 30) <= 14 &&
                       std::abs(byteOf(p, 0) - 30) <= 14;
            },
            20'000))
            << channel.status().get("input").dump();
        // Taken once the picture had its time to arrive; the same copy serves the state and the
        // description.
        const auto input = channel.status().get("input");
        EXPECT_EQ(input.getString("state", ""), "receiving");
        // With audio on, the wait ends at the first block that isn't silent, within ten seconds.
        // With audio off it has to last its full second to show that nothing is heard, so that
        // limit is kept short.
        const bool heard = qn::test::waitUntil(
            [&] {
                for (const auto& a : fake->audio())
                    if (!a.silent) return true;
                return false;
            },
            audio ? 10'000 : 1'000);
        EXPECT_EQ(heard, audio);
        const std::string description = input.getString("description", "");
        // With audio off, the description may not contain the word at all.
        if (audio) EXPECT_NE(description.find(", audio: "), std::string::npos) << description;
        else EXPECT_EQ(description.find("audio"), std::string::npos) << description;
        channel.stop();
    }
    // Both rounds use the same sine source, so it is unloaded only after the second channel has
    // stopped.
    pactl("unload-module " + module);
}
