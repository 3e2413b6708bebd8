// The channel's side of input sound: 48 kHz passes, other rates are
// converted, odd rates and "audio" off give nothing. The render thread does
// not run here, so the FIFO holds exactly what the input gave.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include <qn/capture/CpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/web/Log.h>

#include "ChannelPartsSupport.h"

using namespace qn;
using namespace qn::channel;

namespace {

int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(2000))
        if (entry.message == text) ++n;
    return n;
}

// Keeps the callbacks so the test can play the input's part.
class CallbackInput : public scanout::VideoInput {
public:
    std::string_view type() const override { return "ndi"; }
    bool start(scanout::InputVideoCallback, scanout::InputAudioCallback onAudio) override {
        audio = std::move(onAudio);
        return true;
    }
    void stop() override {}
    scanout::InputStatus status() const override { return {}; }
    scanout::InputAudioCallback audio;
};

struct Block {
    std::vector<std::vector<float>> data;
    std::vector<const float*> pointers;
    scanout::InputAudio audio;
    Block(int rate, int channels, int samples) : data(channels, std::vector<float>(samples, 0.25f)) {
        for (auto& d : data) pointers.push_back(d.data());
        audio = {pointers.data(), channels, samples, rate};
    }
};

class ChannelInputAudio : public ::testing::Test {
protected:
    std::unique_ptr<Channel> make(bool audio, const std::string& id) {
        ChannelConfig config;
        config.id = id;
        config.name = "Sound";
        config.source = "ndi";
        config.format = "custom";
        config.width = 64;
        config.height = 36;
        config.audio = audio;
        parts.inputFactory = [this](const ChannelConfig&) {
            auto made = std::make_unique<CallbackInput>();
            input = made.get();
            return made;
        };
        parts.threadStarter = [](std::function<void()>) { return std::thread([] {}); };
        auto channel = std::make_unique<Channel>(config, capture::createCpuContext(1), false, 8091, parts.parts());
        EXPECT_TRUE(channel->start());
        return channel;
    }
    test::ReplaceableParts parts;
    CallbackInput* input = nullptr;
};

TEST_F(ChannelInputAudio, OtherRatesAreConvertedAndSwitchesLogged) {
    auto channel = make(true, "snd1");
    ASSERT_TRUE(input && input->audio);
    auto fifo = channel->audioFifo();
    Block cd(44100, 2, 441);
    for (int i = 0; i < 50; ++i) input->audio(cd.audio);
    EXPECT_NEAR(fifo->fill(), 24000, 1);
    const std::string line = "[snd1] source audio is 44100 Hz, converting to 48000 Hz";
    EXPECT_EQ(logCount(line), 1);

    const int before = fifo->fill();
    Block studio(48000, 1, 480); // mono at 48 kHz goes through as it is
    input->audio(studio.audio);
    EXPECT_EQ(fifo->fill(), before + 480);
    input->audio(cd.audio); // back to 44.1 kHz: logged again
    EXPECT_EQ(logCount(line), 2);

    Block surround(96000, 6, 960);
    input->audio(surround.audio);
    EXPECT_EQ(logCount("[snd1] source audio is 96000 Hz, converting to 48000 Hz"), 1);
    channel->stop();
}

TEST_F(ChannelInputAudio, OddRatesAreDroppedAndLoggedOnce) {
    auto channel = make(true, "snd2");
    ASSERT_TRUE(input && input->audio);
    auto fifo = channel->audioFifo();
    for (const int rate : {1, 7999, 384001}) {
        Block odd(rate, 2, 100);
        for (int i = 0; i < 3; ++i) input->audio(odd.audio);
        EXPECT_EQ(fifo->fill(), 0) << rate;
        EXPECT_EQ(logCount(fmt::format("[snd2] source audio at {} Hz is dropped (taken: 8000 to 384000 Hz)", rate)), 1);
    }
    Block low(8000, 2, 80); // the lowest rate taken: 79 gaps of 6 samples so far
    input->audio(low.audio);
    EXPECT_EQ(fifo->fill(), 474);
    channel->stop();
}

TEST_F(ChannelInputAudio, AudioOffTakesNothing) {
    auto channel = make(false, "snd3");
    ASSERT_TRUE(input && input->audio);
    Block cd(44100, 2, 441), studio(48000, 2, 480);
    input->audio(cd.audio);
    input->audio(studio.audio);
    EXPECT_EQ(channel->audioFifo()->fill(), 0);
    EXPECT_EQ(logCount("[snd3] source audio is 44100 Hz, converting to 48000 Hz"), 0);
    channel->stop();
}

} // namespace
