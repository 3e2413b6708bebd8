/*
 * Runs the render loop on a thread of its own against fake outputs and checks its pacing,
 * conversions, sound, statistics and recovery from failures. The fixture prepares a small surface,
 * a sound buffer and a setup with manual time; a test changes the setup, adds outputs with add()
 * and then calls runUntil(), which starts the loop and joins it before returning. Results are
 * mostly read after that join. What must be seen at an exact tick is read in an output's onVideo
 * or onAudio callback instead, because manual time runs far faster than the test thread can look.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/channel/RenderLoop.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/web/Log.h>

#include "FakeOutputs.h"

using namespace qn;
using namespace qn::channel;
using qn::test::ClockOutput;
using qn::test::FakeOutput;
using qn::test::ManualTime;

namespace {

// A real surface that counts the conversions made from it.
class CountingSurface : public capture::FrameSurface {
public:
    // Takes over the inner surface, which does the real work: the overrides pass their calls on to
    // it, and convert() also takes notes.
    explicit CountingSurface(std::unique_ptr<capture::FrameSurface> inner) : inner_(std::move(inner)) {}
    void clear() override { inner_->clear(); }
    bool writePixels(const std::uint8_t* bgra, int w, int h, std::size_t stride) override {
        return inner_->writePixels(bgra, w, h, stride);
    }
    void copyToField(int field) override { inner_->copyToField(field); }
    bool convert(const scanout::FrameFormat& format, std::uint64_t frameNumber, const capture::FrameSink& sink,
                 const scanout::ConvertOptions& options) override {
        // Counted before the real conversion, so one that fails counts too.
        conversions.fetch_add(1);
        {
            // The lock covers just the list and is released before the inner conversion, so it
            // isn't held while the sink runs.
            std::lock_guard lock(mutex);
            flickers.emplace_back(frameNumber, options.flicker);
        }
        return inner_->convert(format, frameNumber, sink, options);
    }
    bool preview(int w, int h, const capture::FrameSink& sink, bool checkerboard) override {
        return inner_->preview(w, h, sink, checkerboard);
    }
    std::uint64_t frameCount() const override { return inner_->frameCount(); }
    std::uint64_t lateReadbacks() const override { return inner_->lateReadbacks(); }
    int width() const override { return inner_->width(); }
    int height() const override { return inner_->height(); }

    std::atomic<int> conversions{0};
    // Guards flickers, which the render thread appends to. It's public so that a test can take it
    // while reading.
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, float>> flickers; // (frame number, flicker) per conversion

private:
    std::unique_ptr<capture::FrameSurface> inner_;
};

// The size must stay equal to the one in makeSurface(). The rate counts whole frames, so the
// interlaced partner of a 50 per second channel is 25.
scanout::VideoMode smallMode(scanout::FrameRate rate, bool interlaced = false) {
    auto mode = scanout::customVideoMode(64, 36, rate);
    mode.interlaced = interlaced;
    return mode;
}

// The log is shared by all tests of the process and just the latest 500 entries are searched, so
// callers put the channel's name into the text.
bool anyLogContains(const std::string& text) {
    for (const auto& entry : recentLogEntries(500))
        if (entry.message.find(text) != std::string::npos) return true;
    return false;
}

// Counts entries, not occurrences within an entry.
int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message.find(text) != std::string::npos) ++n;
    return n;
}

// Shared ground for the tests: they fill setup, slots and plan first and then run the loop, which
// uses the fixture's own time, slots, running flag and statistics by reference or pointer.
class RenderLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu = capture::createCpuContext(1);
        ASSERT_TRUE(gpu);
        program = makeSurface();
        audio = std::make_shared<scanout::AudioFifo>(1920);
        setup.channelId = channelId;
        // 50 ticks a second: a tick is 20 ms and carries 960 samples per channel. The numbers in
        // the tests below rest on this.
        setup.mode = smallMode({50, 1});
        setup.program = program;
        setup.audio = audio;
        setup.time = &time;
        setup.playbackClass = false; // manual time spins: keep it off the real-time class
    }

    std::shared_ptr<CountingSurface> makeSurface() {
        std::string error;
        auto inner = capture::createFrameSurface(gpu, 64, 36, false, &error);
        // EXPECT and not ASSERT, because a fatal assert can't be used in a function that returns a
        // value.
        EXPECT_TRUE(inner) << error;
        return std::make_shared<CountingSurface>(std::move(inner));
    }

    // Adds an output and its plan entry together, so slots and plan keep the same order and the
    // same id. Outputs without an id become o1, o2 and so on, and tests look for these names in
    // the log. The returned reference stays usable until slots is cleared, as the slot then owns
    // the output.
    template <typename Output = FakeOutput>
    Output& add(std::unique_ptr<Output> out, OutputConfig config = {}, RenderSlotPlan plan = {}) {
        // Taken before the move below, which leaves `out` empty.
        Output& ref = *out;
        if (config.id.empty()) config.id = "o" + std::to_string(slots.size() + 1);
        slots.push_back(makeOutputSlot(config, std::move(out)));
        plan.outputId = config.id;
        setup.plan.push_back(plan);
        return ref;
    }

    // Runs the loop until `done` holds (checked every millisecond, at most 10 s).
    void runUntil(const std::function<bool()>& done) {
        running.store(true);
        // `done` is called on the test's thread while this one runs, so it may read just what is
        // atomic or locked.
        std::thread thread([&] { runRenderLoop(setup, slots, running, stats); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Running into the deadline isn't reported here. The loop is ended as usual and the checks
        // after the call in the test have to notice.
        while (!done() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        running.store(false);
        // After the join nothing else touches slots and stats, so tests can read them freely.
        thread.join();
    }

    // A new name for each test, which tells its log lines from those of the tests before it.
    std::string channelId = "rl" + std::to_string(nextId());
    static int nextId() {
        static std::atomic<int> id{0};
        return ++id;
    }
    std::shared_ptr<capture::GpuContext> gpu;
    std::shared_ptr<CountingSurface> program;
    std::shared_ptr<scanout::AudioFifo> audio;
    ManualTime time;
    RenderSetup setup;
    std::vector<OutputSlot> slots;
    std::atomic<bool> running{false};
    ChannelStatistics stats;
};

// Neither output is a clock, so the loop has to pace itself with the setup's time. Frame numbers
// must start at 0 without a gap.
TEST_F(RenderLoopTest, SoftwareClockWithoutClockOutputs) {
    auto& ndi = add(std::make_unique<FakeOutput>("ndi"));
    auto& window = add(std::make_unique<FakeOutput>("audio"));
    // An output without video gets no picture but still one block of sound per tick.
    window.video = false;
    runUntil([&] { return ndi.frameCount() >= 20; });
    EXPECT_EQ(stats.clockIsOutput.load(), 0);
    auto frames = ndi.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].frameNumber, i);
    EXPECT_TRUE(window.frames().empty());
    EXPECT_GE(window.audio().size(), 20u);
    ASSERT_EQ(ndi.startModes().size(), 1u);
    EXPECT_EQ(ndi.startModes()[0].rate, (scanout::FrameRate{50, 1}));
}

TEST_F(RenderLoopTest, FirstRunningClockOutputPacesTheLoop) {
    // Added first on purpose: it's a clock but doesn't start, so the loop has to pass it over and
    // take the next one.
    auto& failed = add(std::make_unique<ClockOutput>(std::chrono::milliseconds(20)));
    failed.failStarts = 100;
    failed.instant = true;
    auto& clock = add(std::make_unique<ClockOutput>(std::chrono::milliseconds(20)));
    clock.instant = true;
    auto& ndi = add(std::make_unique<FakeOutput>("ndi"));
    // Manual time moves when something sleeps on it, which makes it a witness for who paced the
    // loop.
    const auto before = time.now();
    runUntil([&] { return ndi.frameCount() >= 10; });
    EXPECT_EQ(stats.clockIsOutput.load(), 1);
    EXPECT_EQ(failed.waits(), 0);
    EXPECT_GE(clock.waits(), 10);
    // The card paces: the software clock never slept.
    EXPECT_EQ(time.now(), before);
}

TEST_F(RenderLoopTest, SoftwareClockTakesOverWhenTheCardStopsAndFails) {
    auto& clock = add(std::make_unique<ClockOutput>(std::chrono::milliseconds(20)));
    clock.instant = true;
    // The card keeps running but reports no completion. As it's still the clock, no tick may
    // happen until it fails.
    clock.completing = false;
    auto& ndi = add(std::make_unique<FakeOutput>("ndi"));
    bool failed = false;
    std::size_t framesBeforeFailure = 0;
    runUntil([&] {
        // Runs once, after five waits that brought nothing. `done` is polled every millisecond, so
        // without the flag the frames would be counted again after the failure.
        if (!failed && clock.waits() >= 5) {
            framesBeforeFailure = ndi.frames().size(); // no completion, no tick
            clock.fail();
            failed = true;
        }
        return ndi.frameCount() >= 5;
    });
    EXPECT_EQ(framesBeforeFailure, 0u);
    EXPECT_GE(ndi.frames().size(), 5u);
    EXPECT_EQ(stats.clockIsOutput.load(), 0);
}

TEST_F(RenderLoopTest, TimerDrivenClockOutputTicksAtItsRate) {
    // The single test here on real time, so its limits need slack. 30 completions at 10 ms are 0.3
    // s; at the channel's own 20 ms they would be 0.6 s, which is above the upper limit.
    setup.time = nullptr; // real time: the card's timer paces the channel
    setup.playbackClass = true;
    auto& clock = add(std::make_unique<ClockOutput>(std::chrono::milliseconds(10)));
    const auto start = std::chrono::steady_clock::now();
    runUntil([&] { return clock.frameCount() >= 30; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(stats.clockIsOutput.load(), 1);
    EXPECT_GE(seconds, 0.25); // 30 completions at 10 ms, not the channel's own 20 ms
    EXPECT_LT(seconds, 0.55);
}

// One line of the table below: the outputs of a channel and how many conversions each tick may
// cost.
struct GroupCase {
    const char* name;
    std::vector<std::pair<scanout::FrameFormat, bool>> outputs; // format, idle
    int conversionsPerTick;
};

TEST_F(RenderLoopTest, OneConversionPerDistinctFormat) {
    using scanout::FrameFormat;
    using scanout::PixelFormat;
    const FrameFormat uyvy{PixelFormat::UYVY, false, false, 0.0f};
    const FrameFormat uyva{PixelFormat::UYVA, true, false, 0.0f};
    const FrameFormat bgra{PixelFormat::BGRA, true, false, 0.0f};
    // Outputs with an equal format share one conversion. An idle output doesn't cause one, so
    // "idle alone" costs 1 for two formats, but it gets the picture when an active output has the
    // same format.
    const std::vector<GroupCase> cases = {
        {"two equal", {{uyvy, false}, {uyvy, false}}, 1},
        {"alpha and not", {{uyvy, false}, {uyva, false}}, 2},
        {"four in two", {{uyvy, false}, {uyva, false}, {uyvy, false}, {uyva, false}}, 2},
        {"idle shares", {{bgra, true}, {bgra, false}}, 1},
        {"idle alone", {{bgra, true}, {uyvy, false}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so slots and plan are emptied together and the counter goes
        // back to 0.
        slots.clear();
        setup.plan.clear();
        program->conversions = 0;
        std::vector<FakeOutput*> outs;
        for (const auto& [format, idle] : c.outputs) {
            auto out = std::make_unique<FakeOutput>(idle ? "record" : "ndi");
            out->format = format;
            out->idle = idle;
            outs.push_back(&add(std::move(out)));
        }
        // In each case the last output is an active one. Waiting for an idle one without a partner
        // would run into the deadline, as it gets no frames.
        FakeOutput* last = outs.back();
        runUntil([&] { return last->frameCount() >= 10; });
        // Read and set to 0 in one go, since the statistics carry over to the next case.
        const auto ticks = static_cast<int>(stats.framesRendered.exchange(0));
        EXPECT_EQ(program->conversions.load(), ticks * c.conversionsPerTick);
        for (std::size_t i = 0; i < outs.size(); ++i) {
            // Says whether an active output has the same format, which decides if an idle one gets
            // pictures.
            const bool sharesWithActive = std::any_of(c.outputs.begin(), c.outputs.end(), [&](const auto& o) {
                return !o.second && o.first == c.outputs[i].first;
            });
            if (c.outputs[i].second && !sharesWithActive) EXPECT_TRUE(outs[i]->frames().empty());
            else EXPECT_EQ(static_cast<int>(outs[i]->frames().size()), ticks);
            EXPECT_EQ(static_cast<int>(outs[i]->audio().size()), ticks); // idle outputs still get sound
        }
    }
}

// At 60000/1001 frames a second, 48000 samples a second make 800.8 per tick. Blocks therefore
// switch between 800 and 801, and five ticks give exactly 4004, so no sound is lost to rounding.
TEST_F(RenderLoopTest, SamplesPerTickFollowTheRate) {
    setup.mode = smallMode({60000, 1001});
    auto& out = add(std::make_unique<FakeOutput>("ndi"));
    runUntil([&] { return out.audioCount() >= 10; });
    auto blocks = out.audio();
    int sum = 0;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(blocks[i].samples == 800 || blocks[i].samples == 801) << blocks[i].samples;
        EXPECT_EQ(blocks[i].tickIndex, static_cast<std::uint64_t>(i));
        sum += blocks[i].samples;
    }
    EXPECT_EQ(sum, 4004);
}

TEST_F(RenderLoopTest, SkippedTicksSoundGoesWithTheNextTick) {
    auto& out = add(std::make_unique<FakeOutput>("ndi"));
    out.onVideo = [&](const scanout::FrameView& view) {
        // Tick 5 takes four frame times: the clock skips three.
        if (view.frameNumber == 5) time.advance(std::chrono::milliseconds(80));
    };
    runUntil([&] { return out.audioCount() >= 10; });
    auto blocks = out.audio();
    auto frames = out.frames();
    // 80 ms are four ticks of 20 ms, of which one is tick 5 itself.
    EXPECT_EQ(stats.framesSkipped.load(), 3u);
    EXPECT_EQ(blocks[5].samples, 960);
    // The sound of the three skipped ticks isn't dropped: block 6 holds its own 960 samples and
    // three times 960 more, 3840 in all.
    EXPECT_EQ(blocks[6].samples, 4 * 960);
    // The index counts channel ticks, so it includes the three skipped ones and is 9. The picture
    // of that tick still has number 6, and the gap shows in the next one, which is 10.
    EXPECT_EQ(blocks[6].tickIndex, 6u + 3u);
    EXPECT_EQ(frames[6].frameNumber, 6u);
    EXPECT_EQ(frames[7].frameNumber, 10u);
    EXPECT_EQ(logCount("[" + channelId + "] output fell 3 tick(s) behind"), 1);
}

TEST_F(RenderLoopTest, FallingBehindWarnsAtMostEveryTenSeconds) {
    auto& out = add(std::make_unique<FakeOutput>("ndi"));
    out.onVideo = [&](const scanout::FrameView& view) {
        // 60 ms are three ticks, so the loop falls behind again and again, about every ten frame
        // numbers.
        if (view.frameNumber % 10 == 5) time.advance(std::chrono::milliseconds(60));
    };
    // About 5 seconds of channel time, ended on the render thread itself:
    // many falls, one warning.
    int blocks = 0;
    // Ending the loop from here keeps channel time under ten seconds. The test thread looks once a
    // millisecond and could come too late, after a second warning was due. `blocks` needs no lock,
    // as it's used on the render thread alone.
    out.onAudio = [&](const scanout::AudioBlock&) {
        if (++blocks == 200) running.store(false);
    };
    runUntil([&] { return out.audioCount() >= 200; });
    EXPECT_GT(stats.framesSkipped.load(), 10u);
    EXPECT_EQ(logCount("[" + channelId + "] output fell"), 1);
}

// The channel ticks 50 times a second, and the interlaced output takes 25 frames a second, each
// woven from two ticks. Its sound covers both ticks: 2 * 960 = 1920 samples.
TEST_F(RenderLoopTest, InterlacedOutputGetsWovenFramesAndTwoTicksOfSound) {
    setup.mode = smallMode({50, 1});
    setup.interlacedMode = smallMode({25, 1}, true);
    OutputConfig sdi;
    sdi.type = "decklink";
    sdi.interlaced = true;
    sdi.flickerFilter = 0.25f;
    // The plan's first flag goes with interlaced outputs, the second with preview outputs in the
    // tests below.
    auto& deck = add(std::make_unique<FakeOutput>("decklink"), sdi, RenderSlotPlan{true, false, nullptr, {}});
    auto& ndi = add(std::make_unique<FakeOutput>("ndi"));
    runUntil([&] { return deck.frameCount() >= 10; });

    ASSERT_EQ(deck.startModes().size(), 1u);
    // The interlaced output is started with interlacedMode, the other one with the channel's own
    // mode.
    EXPECT_TRUE(deck.startModes()[0].interlaced);
    EXPECT_EQ(ndi.startModes()[0].rate, (scanout::FrameRate{50, 1}));
    auto frames = deck.frames();
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].frameNumber, i);
    auto sound = deck.audio();
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(sound[i].samples, 1920);
        EXPECT_EQ(sound[i].tickIndex, i);
    }
    // The progressive output gets every tick.
    EXPECT_GE(ndi.frames().size(), 2 * frames.size() - 2);
    EXPECT_EQ(ndi.audio()[0].samples, 960);
}

// The live flicker value is read on every tick: a change splits the group
// from the next frame on, without a restart.
TEST_F(RenderLoopTest, LiveFlickerValueTakesEffectAtTheNextFrame) {
    setup.interlacedMode = smallMode({25, 1}, true);
    OutputConfig sdi;
    sdi.type = "decklink";
    sdi.interlaced = true;
    sdi.flickerFilter = 0.25f;
    auto& first = add(std::make_unique<FakeOutput>("decklink"), sdi, RenderSlotPlan{true, false, nullptr, {}});
    auto& second = add(std::make_unique<FakeOutput>("decklink"), sdi, RenderSlotPlan{true, false, nullptr, {}});
    std::size_t changedAt = 0;
    runUntil([&] {
        // The value is changed once, from the test thread while the loop runs. Both outputs start
        // with 0.25, so they share a conversion until then.
        if (changedAt == 0 && first.frameCount() >= 4) {
            changedAt = first.frameCount();
            slots[1].flicker->store(0.1f);
        }
        return changedAt > 0 && first.frameCount() >= changedAt + 6;
    });
    ASSERT_GT(changedAt, 0u);
    // Gathers the flicker values of each frame in the order of the conversions: one value means a
    // shared conversion, two mean the group was split.
    std::map<std::uint64_t, std::vector<float>> byFrame;
    {
        std::lock_guard lock(program->mutex);
        for (const auto& [frame, flicker] : program->flickers) byFrame[frame].push_back(flicker);
    }
    for (const auto& [frame, flickers] : byFrame) {
        SCOPED_TRACE(frame);
        // The frame with number changedAt itself isn't checked, since the change may come before
        // or after its conversion.
        if (frame < changedAt) {
            EXPECT_EQ(flickers, std::vector<float>{0.25f});
        } else if (frame > changedAt) {
            EXPECT_EQ(flickers, (std::vector<float>{0.25f, 0.1f}));
        }
    }
    // A single start for each output shows that the change went through without a restart.
    EXPECT_EQ(first.startModes().size(), 1u);
    EXPECT_EQ(second.startModes().size(), 1u);
    EXPECT_GE(second.frameCount(), changedAt + 5);
}

TEST_F(RenderLoopTest, InterlacedClockOutputGetsBothFieldsPerCompletion) {
    setup.interlacedMode = smallMode({25, 1}, true);
    OutputConfig sdi;
    sdi.type = "decklink";
    sdi.interlaced = true;
    // 40 ms is one frame at 25 a second, so each completion of this card stands for two channel
    // ticks.
    auto& deck = add(std::make_unique<ClockOutput>(std::chrono::milliseconds(40)), sdi,
                     RenderSlotPlan{true, false, nullptr, {}});
    deck.instant = true;
    auto& ndi = add(std::make_unique<FakeOutput>("ndi"));
    const auto before = time.now();
    runUntil([&] { return deck.frameCount() >= 10; });
    const auto waits = deck.waits();
    const auto frames = deck.frames();
    EXPECT_EQ(stats.clockIsOutput.load(), 1);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].frameNumber, i);
    // One woven frame per completion, two progressive ticks in between.
    EXPECT_NEAR(static_cast<double>(frames.size()), waits, 1.0);
    EXPECT_GE(ndi.frameCount(), 2 * frames.size() - 2);
    // The second field waits one channel frame (20 ms) after the first.
    EXPECT_GE(time.now() - before, std::chrono::milliseconds(20) * static_cast<int>(frames.size() - 1));
    EXPECT_EQ(deck.audio()[0].samples, 1920);
}

TEST_F(RenderLoopTest, PreviewOutputsGetSilenceOfTheSameLength) {
    // A second counting surface, so that conversions of the preview picture are counted apart from
    // those of the program.
    auto previewSurface = makeSurface();
    setup.preview = previewSurface;
    OutputConfig previewConfig;
    previewConfig.picture = "preview";
    auto& onAir = add(std::make_unique<FakeOutput>("ndi"));
    auto& preview = add(std::make_unique<FakeOutput>("ndi"), previewConfig, RenderSlotPlan{false, true, nullptr, {}});
    // A preview audio output shows the program picture and so gets the sound.
    auto& speaker = add(std::make_unique<FakeOutput>("audio"), previewConfig, RenderSlotPlan{false, true, nullptr, {}});
    speaker.video = false;
    std::vector<float> tone(4000, 0.5f);
    const float* channels[2] = {tone.data(), tone.data()};
    // 4000 samples are a little more than four ticks, a reserve that keeps the first blocks from
    // running dry before the callback below refills.
    audio->write(channels, 2, 4000);
    // The page keeps the FIFO fed: one tick of tone per tick.
    onAir.onAudio = [&](const scanout::AudioBlock& block) { audio->write(channels, 2, block.samplesPerChannel); };
    runUntil([&] { return onAir.audioCount() >= 10; });
    auto programSound = onAir.audio();
    auto previewSound = preview.audio();
    auto speakerSound = speaker.audio();
    ASSERT_GE(previewSound.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_FALSE(programSound[i].silent) << i;
        EXPECT_FALSE(speakerSound[i].silent) << i;
        EXPECT_TRUE(previewSound[i].silent) << i;
        // The silence has to be as long as the program's sound, or picture and sound of the
        // preview output would drift apart.
        EXPECT_EQ(previewSound[i].samples, programSound[i].samples);
    }
    // The audio output takes no pictures, so it must not add a conversion.
    EXPECT_EQ(previewSurface->conversions.load(), static_cast<int>(preview.frames().size()));
}

TEST_F(RenderLoopTest, FailedOutputsAndInputsAreRetriedEveryTenSeconds) {
    auto& good = add(std::make_unique<FakeOutput>("ndi"));
    auto& flaky = add(std::make_unique<FakeOutput>("ndi"));
    // The first start fails and the second one works.
    flaky.failStarts = 1;
    std::atomic<int> inputRetries{0};
    setup.retryInput = [&] { inputRetries.fetch_add(1); };
    // Channel time moves 20 ms per tick: 10 s is 500 ticks. Look on the
    // render thread itself, just before the retry is due.
    std::size_t startsAt490 = 0, framesAt490 = 0;
    // -1 shows that the callback never ran, which 0 couldn't.
    int retriesAt490 = -1;
    good.onVideo = [&](const scanout::FrameView& view) {
        // Tick 490 is at 9.8 s of channel time, ten ticks before the retry.
        if (view.frameNumber != 490) return;
        startsAt490 = flaky.startModes().size();
        framesAt490 = flaky.frames().size();
        retriesAt490 = inputRetries.load();
    };
    // The output has no frames until the retry, so this keeps the loop running past the 10
    // seconds.
    runUntil([&] { return flaky.frameCount() >= 5; });
    EXPECT_EQ(startsAt490, 1u);
    EXPECT_EQ(framesAt490, 0u);
    EXPECT_EQ(retriesAt490, 0);
    EXPECT_EQ(flaky.startModes().size(), 2u); // started again without a stop in between
    EXPECT_EQ(flaky.status().state, scanout::OutputRunning);
    EXPECT_TRUE(anyLogContains("[" + channelId + "] retrying output o2"));
    EXPECT_GE(inputRetries.load(), 1);
}

// An exception from an output must stay with that output: it's dropped with its message as status,
// logged once, and started again after ten seconds, while the others go on.
TEST_F(RenderLoopTest, OutputThatThrowsIsDroppedLoggedAndRetried) {
    auto& thrower = add(std::make_unique<FakeOutput>("ndi"));
    thrower.throwOnFrame = 3;
    auto& steady = add(std::make_unique<FakeOutput>("ndi"));
    steady.format = {scanout::PixelFormat::BGRA, false, false, 0.0f}; // a conversion of its own
    // Looked at on the render thread, a tick after the throw and just before the retry is due.
    std::size_t throwerFramesAt10 = 0, throwerStartsAt490 = 0;
    scanout::OutputStatus statusAt10;
    steady.onVideo = [&](const scanout::FrameView& view) {
        if (view.frameNumber == 10) {
            throwerFramesAt10 = thrower.frameCount();
            statusAt10 = slotStatus(slots[0]);
        }
        if (view.frameNumber == 490) throwerStartsAt490 = thrower.startModes().size();
    };
    // Two frames come before the throw, so the fifth can arrive only after the restart.
    runUntil([&] { return thrower.frameCount() >= 5; });

    const std::string line = "[" + channelId + "] output o1 failed: encoder exploded";
    // One line for the drop and none for the ticks on which the output is left out.
    EXPECT_EQ(logCount(line), 1);
    EXPECT_EQ(throwerFramesAt10, 2u); // dropped from the tick it threw in and the ticks after it
    EXPECT_EQ(statusAt10.state, scanout::OutputError);
    EXPECT_EQ(statusAt10.message, "encoder exploded");
    EXPECT_EQ(throwerStartsAt490, 1u);
    EXPECT_EQ(thrower.startModes().size(), 2u); // the 10-second retry
    EXPECT_TRUE(anyLogContains("[" + channelId + "] retrying output o1"));
    EXPECT_EQ(slotStatus(slots[0]).state, scanout::OutputRunning);
    // The other output never missed a picture.
    const auto frames = steady.frames();
    // The retry comes after 500 ticks, so a loop that got there has given the other output at
    // least that many pictures.
    ASSERT_GE(frames.size(), 500u);
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i].frameNumber, i);
}

TEST_F(RenderLoopTest, OutputThatThrowsOnEveryCallNeverEndsTheThread) {
    // Throws even from status() and isClock(), so the loop can't rely on asking a broken output
    // for its state.
    class Broken : public FakeOutput {
    public:
        bool start(const scanout::VideoMode&) override { throw std::runtime_error("driver gone"); }
        scanout::OutputStatus status() const override { throw std::logic_error("no status"); }
        bool isClock() const override { throw std::runtime_error("no clock"); }
    };
    add(std::make_unique<Broken>());
    auto& steady = add(std::make_unique<FakeOutput>("ndi"));
    // 600 ticks are 12 seconds, which takes in the start and the retry at 10 seconds.
    runUntil([&] { return steady.frameCount() >= 600; });
    EXPECT_GE(steady.frameCount(), 600u);
    // Once per drop: at the start and at the retry, not on every tick.
    EXPECT_GE(logCount("[" + channelId + "] output o1 failed: "), 2);
    // The loop runs on a little until the test thread sees the 600, which can bring in another
    // retry or two; the limit still rules out a line for each tick.
    EXPECT_LE(logCount("[" + channelId + "] output o1 failed: "), 4);
    // status() throws, so the state must come from what the slot noted about the failure.
    EXPECT_EQ(slotStatus(slots[0]).state, scanout::OutputError);
}

TEST_F(RenderLoopTest, PerSecondStatistics) {
    auto& out = add(std::make_unique<FakeOutput>("ndi"));
    std::vector<std::uint8_t> pixels(64 * 36 * 4, 200);
    std::vector<float> tone(960, 0.5f);
    const float* channels[2] = {tone.data(), tone.data()};
    // One tick of sound ahead of the loop, so that the first block isn't silent.
    audio->write(channels, 2, 960);
    std::atomic<int> seen{0};
    std::atomic<double> outputFps{0}, browserFps{0};
    ChannelStatistics* statsPtr = &stats;
    out.onAudio = [&](const scanout::AudioBlock& block) {
        // The page paints every second tick and keeps the sound flowing.
        if (block.tickIndex % 2 == 0) program->writePixels(pixels.data(), 64, 36, 64 * 4);
        audio->write(channels, 2, block.samplesPerChannel);
        // Read on the render thread: the rates go back to 0 when the loop ends.
        if (statsPtr->outputFps.load() > 0 && seen.fetch_add(1) == 60) {
            outputFps = statsPtr->outputFps.load();
            browserFps = statsPtr->browserFps.load();
        }
    };
    // `seen` passes 60 just before the two rates are stored; the join in runUntil() makes sure
    // they're there for the checks.
    runUntil([&] { return seen.load() > 60; }); // past the second statistics pass
    EXPECT_NEAR(outputFps.load(), 50.0, 1.0);
    EXPECT_NEAR(browserFps.load(), 25.0, 1.0);
    // Also checks that the rate is cleared as the loop ends, which is why it had to be copied
    // while the loop was running.
    EXPECT_EQ(stats.outputFps.load(), 0.0);
    EXPECT_FLOAT_EQ(stats.peakLeft.load(), 0.5f);
    EXPECT_FLOAT_EQ(stats.peakRight.load(), 0.5f);
    EXPECT_GT(stats.bufferMs.load(), 0);
}

TEST_F(RenderLoopTest, MarkedOutputsAreStoppedAsTheLoopEnds) {
    auto& kept = add(std::make_unique<FakeOutput>("ndi"));
    auto& removed = add(std::make_unique<FakeOutput>("ndi"));
    // Marked before the loop starts. It still runs like the other output, is stopped once as the
    // loop ends, and the unmarked one isn't stopped at all.
    slots[1].stopRequested = true;
    runUntil([&] { return kept.frameCount() >= 3; });
    EXPECT_EQ(kept.stops(), 0);
    EXPECT_EQ(removed.stops(), 1);
    EXPECT_EQ(stats.outputFps.load(), 0.0);
}

TEST_F(RenderLoopTest, PageIsToldToPaintOnEveryTickWithTheTickTime) {
    // Filled by the callback while the loop runs, so it has a lock of its own.
    std::vector<RenderSetup::TimePoint> paints;
    std::mutex paintMutex;
    setup.beginFrame = [&](RenderSetup::TimePoint t) {
        std::lock_guard lock(paintMutex);
        paints.push_back(t);
    };
    auto& out = add(std::make_unique<FakeOutput>("ndi"));
    runUntil([&] { return out.frameCount() >= 10; });
    std::lock_guard lock(paintMutex);
    ASSERT_GE(paints.size(), 10u);
    // Exactly 20 ms between calls means that no tick was left out and none was announced twice.
    for (std::size_t i = 1; i < paints.size(); ++i) EXPECT_EQ(paints[i] - paints[i - 1], std::chrono::milliseconds(20));
}

} // namespace
