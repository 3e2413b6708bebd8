/*
 * Tests a channel from start to stop, with fakes in place of its input, outputs, clock and thread
 * maker. The fixture builds a small configuration and a set of factories; make() hands both to a
 * Channel, and the factories keep plain pointers to what they create so that a test can look
 * inside while the channel owns it. Frames flow on the channel's own thread, so tests poll
 * counters against a real-time limit instead of expecting results at once. Many checks count log
 * lines, which works because each SetUp gives the channel a new id. Live changes go through
 * addOutputs, and the counts of made and destroyed outputs show whether a slot was kept or
 * replaced.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/channel/Channel.h>
#include <qn/channel/WindowOutput.h>
#include <qn/web/Log.h>

#include "ChannelPartsSupport.h"
#include "FakeOutputs.h"

using namespace qn;
using namespace qn::channel;
using qn::test::FakeOutput;
using qn::test::ManualTime;

namespace {

// Counts entries, not occurrences: a message holding the text twice adds one. It looks at no more
// than 500 recent entries of a log that tests in one process share, so callers put the bracketed
// channel id in the text. The closing bracket matters: "[ch1]" does not match a line of "[ch12]".
int logCount(const std::string& text) {
    int n = 0;
    for (const auto& entry : recentLogEntries(500))
        if (entry.message.find(text) != std::string::npos) ++n;
    return n;
}

// A live input of the tests' own: it fails its first starts like a missing device.
class FakeInput : public scanout::VideoInput {
public:
    // Throws are used up before plain failures. With failStarts 1 and throwStarts 2, calls one and
    // two throw, the third returns false and the fourth succeeds.
    explicit FakeInput(int failStarts, int throwStarts = 0) : failStarts_(failStarts), throwStarts_(throwStarts) {}
    // The qualified call makes it plain that no override of a derived class runs from the
    // destructor.
    ~FakeInput() override { FakeInput::stop(); }
    std::string_view type() const override { return "ndi"; }
    // The callbacks are dropped, so this input never delivers a picture or sound. Success
    // therefore ends in the waiting state, not in a running one.
    bool start(scanout::InputVideoCallback, scanout::InputAudioCallback) override {
        std::lock_guard lock(mutex_);
        // Counted before the outcome is decided, so starts() gives the attempts, failed ones
        // included.
        ++starts_;
        // A throw leaves status_ as it was. An error state seen after it must come from the
        // channel, not from this fake.
        if (throwStarts_ > 0) {
            --throwStarts_;
            throw std::runtime_error("receiver crashed");
        }
        if (failStarts_ > 0) {
            --failStarts_;
            status_.state = scanout::InputError;
            status_.message = "no NDI source selected";
            return false;
        }
        status_.state = scanout::InputWaiting;
        status_.message = "looking for the source";
        return true;
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        status_.state = scanout::InputStopped;
        status_.message.clear();
    }
    scanout::InputStatus status() const override {
        std::lock_guard lock(mutex_);
        return status_;
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    // Guards the status and the counters, since a test reads them while the channel may be
    // retrying start on another thread.
    mutable std::mutex mutex_;
    scanout::InputStatus status_;
    int failStarts_;
    int throwStarts_;
    int starts_ = 0;
};

// Stands in for a real window: it draws nothing, counts what it is asked to present and keeps the
// last options it was given.
class FakeWindow : public WindowOutput {
public:
    bool start(const scanout::VideoMode&) override {
        state_ = scanout::OutputRunning;
        return true;
    }
    void stop() override {
        if (state_ == scanout::OutputRunning) state_ = scanout::OutputStopped;
    }
    scanout::OutputStatus status() const override {
        scanout::OutputStatus s;
        s.state = state_.load();
        // Presented frames double as the output's frame count, so the status moves on only when
        // the channel really presents.
        s.framesOut = presents.load();
        return s;
    }
    bool present(capture::FrameSurface&, int) override {
        presents.fetch_add(1);
        return true;
    }
    void setOptions(const Options& options) override {
        std::lock_guard lock(mutex);
        applied = options;
    }
    std::atomic<int> presents{0};
    std::atomic<std::int32_t> state_{scanout::OutputStopped};
    // Public so that a test can hold it while reading applied, which setOptions may be writing.
    std::mutex mutex;
    Options applied;
};

// A view that is always visible and never reports a change, so a present count of zero cannot be
// blamed on the view being hidden.
class FakeView : public capture::WindowPresenter {
public:
    bool isVisible() const override { return true; }
    void setGeometry(int, int, int, int, int, int) override {}
    bool setVisible(bool) override { return true; }
    std::uint64_t changeCount() const override { return 1; }
    void setBackground(float, float, float, bool) override {}
    bool present(capture::FrameSurface&, int) override {
        presents.fetch_add(1);
        return true;
    }
    std::atomic<int> presents{0};
};

// Fields other than id and type keep their defaults; the tests rely on such an output being
// enabled.
OutputConfig output(const std::string& id, const std::string& type) {
    OutputConfig o;
    o.id = id;
    o.type = type;
    return o;
}

// Holds the configuration, the replaceable parts and the records of what was made. The factories
// capture this fixture and the parts point at its clock, so a channel must not outlive it; tests
// ensure that by keeping the channel in a local variable.
class ChannelTest : public ::testing::Test {
protected:
    // May be called again within one test to get a fresh id and configuration. It does not clear
    // the records of made and destroyed outputs.
    void SetUp() override {
        gpu = capture::createCpuContext(1);
        config.id = "ch" + std::to_string(nextId());
        config.name = "Test";
        config.source = "ndi";
        config.format = "custom";
        config.width = 64;
        config.height = 36;
        config.outputs = {output("o1", "ndi"), output("o2", "audio")};
    }

    // Set config before calling this. The hooks and failure counts are read later, when the
    // channel asks for an input or output, so customize may still be set between make() and
    // start(). Tests also replace threadStarter and inputFactory after this call and expect the
    // next start to use the new ones. Each call installs the standard factories again, which
    // undoes such replacements.
    std::unique_ptr<Channel> make() {
        parts.timeSource = &time;
        parts.inputFactory = [this](const ChannelConfig&) {
            auto input = std::make_unique<FakeInput>(inputFailures, inputThrows);
            // Not owned: it points to the newest input and may be used only while the channel
            // keeps that input.
            lastInput = input.get();
            return input;
        };
        parts.outputFactory = [this](const OutputConfig& o,
                                        const std::shared_ptr<capture::GpuContext>&) -> std::unique_ptr<scanout::VideoOutput> {
            // Windows are recorded in their own list. They do not appear in find(), madeCount() or
            // destroyedIds(), and neither does the real recording output below.
            if (o.type == "window") {
                auto window = std::make_unique<FakeWindow>();
                windows.push_back(window.get());
                return window;
            }
            if (o.type == "record") return makeOutput(o, gpu); // the real recording output
            // A null result is how a factory says that it does not know the type;
            // UnknownOutputTypeIsSkipped depends on it.
            if (o.type != "ndi" && o.type != "audio" && o.type != "decklink") return nullptr;
            auto out = std::make_unique<FakeOutput>(o.type);
            out->video = o.type != "audio";
            if (customize) customize(o, *out);
            // The id is copied because the configuration reference need not live as long as the
            // output. The test's onDestroy runs with madeMutex held, so it must not call find(),
            // madeCount() or destroyedIds(): the mutex is not recursive and the call would block
            // forever.
            out->onDestroy = [this, id = o.id] {
                std::lock_guard lock(madeMutex);
                destroyed.push_back(id);
                if (onDestroy) onDestroy();
            };
            std::lock_guard lock(madeMutex);
            made.push_back({o.id, out.get()});
            return out;
        };
        // Replaced by a test to show a render thread that cannot start.
        parts.threadStarter = [](std::function<void()> body) { return std::thread(std::move(body)); };
        // The port given here is the one that appears in the addresses checked by PageAddress.
        return std::make_unique<Channel>(config, gpu, false, 8091, parts.parts());
    }

    // Searches from the newest entry because replaced outputs stay in the list. After o1 is
    // replaced the list reads o1, o2, o1, and the last one is returned. An entry is not removed
    // when its output is destroyed, so use the result only while the channel still holds that
    // output.
    FakeOutput* find(const std::string& id) {
        std::lock_guard lock(madeMutex);
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            if (it->first == id) return it->second;
        return nullptr;
    }
    // Counts outputs ever made, not those alive: two starts with two outputs give 4.
    std::size_t madeCount() {
        std::lock_guard lock(madeMutex);
        return made.size();
    }
    std::vector<std::string> destroyedIds() {
        std::lock_guard lock(madeMutex);
        return destroyed;
    }
    // Waits (at most 10 s) until the output received some frames.
    static bool waitFrames(FakeOutput* out, std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (out && out->frameCount() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Checked once more after the loop, so a count reached just at the deadline still passes.
        // A null output gives false without waiting.
        return out && out->frameCount() >= count;
    }
    static int nextId() {
        // Static because the test framework makes a new fixture object for each test; a plain
        // member would give them all the same id.
        static std::atomic<int> id{0};
        return ++id;
    }

    std::shared_ptr<capture::GpuContext> gpu;
    ChannelConfig config;
    ManualTime time;
    test::ReplaceableParts parts;
    int inputFailures = 0;
    int inputThrows = 0;
    FakeInput* lastInput = nullptr;
    // Guards made and destroyed, which the factory and the destroy hooks write and the tests read.
    std::mutex madeMutex;
    std::vector<std::pair<std::string, FakeOutput*>> made;
    std::vector<std::string> destroyed;
    std::vector<FakeWindow*> windows;
    std::function<void()> onDestroy;
    // Applied to each fake output as it is made, before the render thread sees it.
    std::function<void(const OutputConfig&, FakeOutput&)> customize;
};

TEST_F(ChannelTest, StartAndStopOnceEach) {
    auto channel = make();
    const std::string started = "[" + config.id + "] channel 'Test' started: ndi input -> ";
    ASSERT_TRUE(channel->start());
    // A second start reports success but does nothing: the log line below is still there only
    // once.
    EXPECT_TRUE(channel->start());
    EXPECT_EQ(logCount(started), 1);
    EXPECT_EQ(logCount(started + config.videoMode().label + " (2 output(s))"), 1);
    EXPECT_TRUE(waitFrames(find("o1"), 5));
    EXPECT_EQ(channel->outputStatuses().size(), 2u);

    channel->stop();
    channel->stop();
    EXPECT_FALSE(channel->isStarted());
    EXPECT_EQ(logCount("[" + config.id + "] channel stopped"), 1);
    EXPECT_EQ(destroyedIds().size(), 2u);
    EXPECT_TRUE(channel->outputStatuses().empty());
    // Started again, everything is made anew.
    ASSERT_TRUE(channel->start());
    EXPECT_EQ(madeCount(), 4u);
    // Destroying a running channel must release its outputs just as stop() does: two from each
    // start, four in all.
    channel.reset();
    EXPECT_EQ(destroyedIds().size(), 4u);
}

TEST_F(ChannelTest, PageAddress) {
    config.id = "main";
    // Built without the fixture's parts and never started, as pageUrl needs only the
    // configuration.
    Channel channel(config, gpu, false, 8091);
    ChannelConfig c = config;
    c.source = "lumora";
    c.format = "1080p50";
    EXPECT_EQ(channel.pageUrl(c), "http://127.0.0.1:8091/lumora/runtime.html?channel=main&fps=50");
    // The rate is the exact fraction, not the rounded name: 60000 / 1001 = 59.94005994005994.
    c.format = "1080p5994";
    EXPECT_EQ(channel.pageUrl(c), "http://127.0.0.1:8091/lumora/runtime.html?channel=main&fps=59.94005994005994");
    // Without external frame control the page is not told a rate, so the fps parameter is left out
    // altogether.
    c.externalBeginFrame = false;
    EXPECT_EQ(channel.pageUrl(c), "http://127.0.0.1:8091/lumora/runtime.html?channel=main");
    // An id cannot add parameters of its own.
    Channel odd([&] { auto o = config; o.id = "a&fps=1 b"; return o; }(), gpu, false, 8091);
    // The argument still carries the id "main", so this also shows that the id is taken from the
    // channel's own configuration. The characters &, = and space become %26, %3D and %20.
    EXPECT_EQ(odd.pageUrl(c), "http://127.0.0.1:8091/lumora/runtime.html?channel=a%26fps%3D1%20b");
    // An address given for a web source is returned untouched, with no channel or fps added.
    c.source = "web";
    c.url = "http://example.test/page?x=1";
    EXPECT_EQ(channel.pageUrl(c), "http://example.test/page?x=1");
}

TEST_F(ChannelTest, LifecycleLockIsRecursiveAndWaitsWithALimit) {
    auto channel = make();
    auto held = channel->lockLifecycle();
    // The holder may go on calling into the channel.
    ASSERT_TRUE(channel->start());
    channel->stop();
    // Taken while held is still alive, so the same thread now owns the lock twice.
    auto again = channel->tryLockLifecycle(std::chrono::milliseconds(50));
    EXPECT_TRUE(again.owns_lock());
    std::promise<bool> otherGotIt;
    // Has to be another thread, since the owner would always succeed. The temporary lock ends with
    // the statement, so only the yes or no leaves the thread.
    std::thread other([&] { otherGotIt.set_value(channel->tryLockLifecycle(std::chrono::milliseconds(50)).owns_lock()); });
    EXPECT_FALSE(otherGotIt.get_future().get());
    other.join();
}

TEST_F(ChannelTest, StartFailuresLeaveTheChannelStopped) {
    // Each change edits a copy of the configuration and may also swap a part. The message begins
    // with the bracket that closes the channel id, so the text searched for reads like "[ch5]
    // webcam input is not available in this build".
    struct Case {
        const char* name;
        std::function<void(ChannelConfig&, Channel&)> change;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"bad width", [](ChannelConfig& c, Channel&) { c.width = 66; }, "] cannot create frame surface: invalid"},
        // Every live source has its input in this build: a factory without one stands for a build that lacks it.
        {"no input", [this](ChannelConfig& c, Channel&) {
             parts.inputFactory = [](const ChannelConfig&) { return std::unique_ptr<scanout::VideoInput>(); };
             c.source = "webcam";
             c.webcam.device = "cam0";
         },
         "] webcam input is not available in this build"},
        // Without an X display there is nothing to capture.
        {"display", [](ChannelConfig& c, Channel&) { c.source = "display"; ::unsetenv("DISPLAY"); },
         "] desktop capture is not available on this system"},
    };
    const char* display = std::getenv("DISPLAY");
    // Copied into a string, because the pointer from getenv may no longer be valid once the
    // environment is changed.
    const std::string savedDisplay = display ? display : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each case keeps its log counts apart from those of the case before.
        SetUp();
        auto channel = make();
        ChannelConfig changed = config;
        c.change(changed, *channel);
        channel->setConfig(changed);
        EXPECT_FALSE(channel->start());
        EXPECT_FALSE(channel->isStarted());
        EXPECT_EQ(logCount("[" + config.id + c.message), 1);
        // A start that fails this early must not have created any output.
        EXPECT_EQ(madeCount(), 0u);
        channel->stop();
        // Stopping a channel that never started writes no line.
        EXPECT_EQ(logCount("[" + config.id + "] channel stopped"), 0);
        // Restored after each case, and only if it was set at first; otherwise it stays unset. The
        // checks above are EXPECTs, so a failed one still gets here.
        if (display) ::setenv("DISPLAY", savedDisplay.c_str(), 1);
    }
}

TEST_F(ChannelTest, UnknownOutputTypeIsSkipped) {
    config.outputs.push_back(output("o3", "foo"));
    auto channel = make();
    ASSERT_TRUE(channel->start());
    EXPECT_EQ(logCount("[" + config.id + "] output type 'foo' is not available in this build"), 1);
    // The skipped output has no slot: three were configured, two are reported.
    EXPECT_EQ(channel->outputStatuses().size(), 2u);
    EXPECT_TRUE(waitFrames(find("o1"), 3));
}

TEST_F(ChannelTest, RenderThreadThatCannotStartLeavesNothingRunning) {
    auto channel = make();
    // Set after make() and still used by the start below. The outputs already exist when the
    // thread is asked for, so this start has something to undo.
    parts.threadStarter = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no threads");
    };
    // The error reaches the caller, but only after both outputs have been destroyed and the
    // channel marked as stopped.
    EXPECT_THROW(channel->start(), std::system_error);
    EXPECT_FALSE(channel->isStarted());
    EXPECT_EQ(destroyedIds().size(), 2u);
    EXPECT_TRUE(channel->outputStatuses().empty());
    EXPECT_NO_THROW(channel->stop());
    EXPECT_EQ(logCount("[" + config.id + "] cannot start the render thread"), 1);
    // The channel can be started again once threads can be made.
    parts.threadStarter = [](std::function<void()> body) { return std::thread(std::move(body)); };
    EXPECT_TRUE(channel->start());
}

TEST_F(ChannelTest, StopFromTheRenderThreadIsRefused) {
    auto channel = make();
    std::atomic<bool> called{false};
    customize = [&](const OutputConfig& o, FakeOutput& out) {
        if (o.id != "o1") return;
        out.onVideo = [&](const scanout::FrameView&) {
            // The exchange lets only the first frame call stop(). The hook runs on the render
            // thread, which would have to wait for its own end if the call were carried out.
            if (!called.exchange(true)) channel->stop();
        };
    };
    ASSERT_TRUE(channel->start());
    // Five frames, though stop was called at the first, show that the refused call left the
    // rendering alone.
    ASSERT_TRUE(waitFrames(find("o1"), 5));
    EXPECT_TRUE(channel->isStarted());
    EXPECT_EQ(logCount("[" + config.id + "] stop refused: called from the channel's render thread"), 1);
    // From the test's thread the stop is accepted. It also ends the hook's calls before called,
    // declared after channel, goes out of scope.
    channel->stop();
    EXPECT_FALSE(channel->isStarted());
}

// While an output is being destroyed, the status of the others must not wait for it.
TEST_F(ChannelTest, OutputsAreDestroyedOutsideTheOutputsMutex) {
    auto channel = make();
    ASSERT_TRUE(channel->start());
    std::atomic<int> answeredDuringDestroy{0};
    onDestroy = [&] {
        // The question is asked from a second thread while this one is inside the output's
        // destructor. Were the mutex held here, the answer could not come within 2 s and the count
        // would stay behind.
        auto status = std::async(std::launch::async, [&] { return channel->outputStatuses().size(); });
        if (status.wait_for(std::chrono::seconds(2)) == std::future_status::ready) answeredDuringDestroy.fetch_add(1);
    };
    // Removed by a live change...
    ChannelConfig changed = config;
    changed.outputs[1].enabled = false;
    channel->addOutputs(changed);
    EXPECT_EQ(answeredDuringDestroy.load(), 1);
    // ...and by stop.
    channel->stop();
    // One for o2, removed above, and one for o1, destroyed by stop.
    EXPECT_EQ(answeredDuringDestroy.load(), 2);
    // The fixture outlives this test's local variables, which the callback refers to.
    onDestroy = nullptr;
}

TEST_F(ChannelTest, LiveSettingsChangeWithoutRestart) {
    config.outputs[0].type = "decklink";
    config.outputs[0].interlaced = false;
    auto channel = make();
    ASSERT_TRUE(channel->start());
    ASSERT_TRUE(waitFrames(find("o1"), 3));
    ChannelConfig changed = config;
    changed.outputs[1].audio.volume = 0.25f;
    changed.outputs[0].flickerFilter = 0.3f;
    channel->addOutputs(changed);
    EXPECT_FLOAT_EQ(find("o2")->volume(), 0.25f);
    // Still the two outputs of the start: volume and flicker filter are applied to the running
    // ones.
    EXPECT_EQ(madeCount(), 2u);
    EXPECT_EQ(find("o1")->stops(), 0);
    EXPECT_EQ(find("o1")->startModes().size(), 1u); // the render thread was not restarted
    EXPECT_FLOAT_EQ(channel->outputStatuses()[0].first.flickerFilter, 0.3f);
    EXPECT_EQ(logCount("[" + config.id + "] adding output"), 0);
}

// The retry of a failed output and a live change of its settings run on
// different threads; the retry still names the output.
TEST_F(ChannelTest, FailedOutputIsRetriedWhileItsSettingsChangeLive) {
    customize = [](const OutputConfig& o, FakeOutput& out) {
        // Far more failures than the test can reach, so o1 keeps being retried until the end.
        if (o.id == "o1") out.failStarts = 1'000'000;
    };
    auto channel = make();
    ASSERT_TRUE(channel->start());
    const std::string line = "[" + config.id + "] retrying output o1";
    ChannelConfig changed = config;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int k = 0; logCount(line) < 3 && std::chrono::steady_clock::now() < deadline; ++k) {
        // Alternates between 0.25 for even k and 0.5 for odd k, so each call brings a real change.
        // There is no pause in the loop, which makes it likely that changes and retries overlap.
        changed.outputs[1].audio.volume = k % 2 ? 0.5f : 0.25f;
        channel->addOutputs(changed);
    }
    EXPECT_GE(logCount(line), 3);
    EXPECT_EQ(madeCount(), 2u); // each change applied live
}

TEST_F(ChannelTest, ChangedIdentityReplacesOnlyThatOutput) {
    auto channel = make();
    ASSERT_TRUE(channel->start());
    FakeOutput* first = find("o1");
    FakeOutput* second = find("o2");
    ASSERT_TRUE(waitFrames(first, 3));
    ChannelConfig changed = config;
    // The NDI name is part of what identifies an output, unlike volume, so changing it needs a new
    // output.
    changed.outputs[0].ndi.name = "Other";
    channel->addOutputs(changed);
    // Counts the live change only; the first start does not write this line.
    EXPECT_EQ(logCount("[" + config.id + "] adding output o1 (ndi)"), 1);
    // The same pointer as before: o2 was neither stopped nor made again.
    EXPECT_EQ(find("o2"), second);
    EXPECT_EQ(madeCount(), 3u);
    auto statuses = channel->outputStatuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].first.id, "o2"); // new slots come after the kept ones
    EXPECT_EQ(statuses[1].first.ndi.name, "Other");
    EXPECT_EQ(destroyedIds(), std::vector<std::string>{"o1"});
    EXPECT_TRUE(waitFrames(find("o1"), 3));

    // Disabling removes the slot; enabling adds a new one.
    changed.outputs[1].enabled = false;
    channel->addOutputs(changed);
    EXPECT_EQ(channel->outputStatuses().size(), 1u);
    changed.outputs[1].enabled = true;
    channel->addOutputs(changed);
    EXPECT_EQ(channel->outputStatuses().size(), 2u);
    EXPECT_EQ(logCount("[" + config.id + "] adding output o2 (audio)"), 1);
}

TEST_F(ChannelTest, OnlyTheFirstEnabledConfigurationOfAnIdIsMatched) {
    auto channel = make();
    ASSERT_TRUE(channel->start());
    ChannelConfig changed = config;
    OutputConfig first = output("o3", "ndi");
    first.ndi.name = "First";
    // Same id and type but another name, so the two entries compete for one slot.
    OutputConfig second = first;
    second.ndi.name = "Second";
    changed.outputs.push_back(first);
    changed.outputs.push_back(second);
    channel->addOutputs(changed);
    auto statuses = channel->outputStatuses();
    // Three and not four: o1 and o2 are kept, and of the two o3 entries only the first gets a
    // slot.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[2].first.ndi.name, "First");
    EXPECT_EQ(logCount("[" + config.id + "] adding output o3 (ndi)"), 1);
}

TEST_F(ChannelTest, RecordingControl) {
    // A writable array is needed, as mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qn-channel-rec-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    OutputConfig rec = output("rec", "record");
    rec.record.folder = folder.string();
    rec.record.codec = "mpeg2";
    config.outputs.push_back(rec);
    auto channel = make();
    std::string error;
    // Before the start no output is running, so the request fails and the reason is put in error.
    EXPECT_FALSE(channel->setRecording("rec", true, &error));
    EXPECT_EQ(error, "no running record output 'rec'");
    ASSERT_TRUE(channel->start());
    // This output runs but does not record, and gets the same message as one that is absent.
    EXPECT_FALSE(channel->setRecording("o2", true, &error));
    EXPECT_EQ(error, "no running record output 'o2'");

    // Looks the output up anew on each call. If it is not there, a default status is returned, so
    // the waiting loops below simply go on until their deadline.
    auto recordStatus = [&] {
        for (const auto& [cfg, status] : channel->outputStatuses())
            if (cfg.id == "rec") return status;
        return scanout::OutputStatus{};
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Recording is accepted only by a running output, so wait for that state before asking.
    while (recordStatus().state != scanout::OutputRunning && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(channel->setRecording("rec", true, &error)) << error;
    EXPECT_EQ(recordStatus().recording, 1);
    const auto written = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recordStatus().framesOut < 3 && std::chrono::steady_clock::now() < written)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(channel->setRecording("rec", false, &error));
    EXPECT_EQ(recordStatus().recording, 0);
    // Read before stop(), which empties the list of statuses and with it the file name.
    const std::string file = recordStatus().file;
    channel->stop();
    EXPECT_EQ(std::filesystem::path(file).parent_path(), folder);
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    std::filesystem::remove_all(folder);
}

TEST_F(ChannelTest, DraggedWindowIsStoredInTheConfiguration) {
    OutputConfig window = output("w1", "window");
    window.window.movable = true;
    config.outputs = {window, output("o1", "ndi")};
    auto channel = make();
    int changes = 0;
    channel->configChanged = [&] { ++changes; };
    ASSERT_TRUE(channel->start());
    ASSERT_EQ(windows.size(), 1u);
    // The channel must have attached its handler during start; the next line calls it in place of
    // a user dragging the window.
    ASSERT_TRUE(windows[0]->onMoved);
    windows[0]->onMoved(100, 200);
    EXPECT_EQ(changes, 1);
    auto stored = channel->configCopy().outputs[0].window;
    EXPECT_EQ(stored.x, 100);
    EXPECT_EQ(stored.y, 200);
    // A live change of the window's look reaches the running window.
    ChannelConfig changed = channel->configCopy();
    changed.outputs[0].window.background = "#ff0000";
    channel->addOutputs(changed);
    {
        std::lock_guard lock(windows[0]->mutex);
        EXPECT_EQ(windows[0]->applied.background, "#ff0000");
    }
    // The new background went to the existing window through setOptions; no second window was
    // made.
    EXPECT_EQ(windows.size(), 1u);
    EXPECT_TRUE(waitFrames(find("o1"), 3));
    EXPECT_GT(windows[0]->presents.load(), 0);
}

TEST_F(ChannelTest, OnlyProgramAndPreviewViewsAreDrawn) {
    auto channel = make();
    ASSERT_TRUE(channel->start());
    auto program = std::make_shared<FakeView>();
    auto other = std::make_shared<FakeView>();
    channel->setPresenters({{"program", program}, {"side", other}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waiting for three draws of the program view gives the other view the same chances to be
    // drawn, so its zero means something.
    while (program->presents.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(program->presents.load(), 3);
    EXPECT_EQ(other->presents.load(), 0);
}

TEST_F(ChannelTest, FailedInputIsRetriedEveryTenSeconds) {
    inputFailures = 1;
    auto channel = make();
    ASSERT_TRUE(channel->start()); // the channel starts though its input failed
    ASSERT_NE(lastInput, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The first start fails and uses up the single failure; the second succeeds and leaves the
    // input waiting. The limit is in real time, while the channel takes its time from the
    // fixture's clock.
    while (lastInput->starts() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(lastInput->starts(), 2);
    EXPECT_EQ(lastInput->status().state, scanout::InputWaiting);
    EXPECT_EQ(logCount("[" + config.id + "] retrying ndi input"), 1);
}

TEST_F(ChannelTest, InputThatThrowsIsReportedAndRetriedWhileTheChannelRuns) {
    inputThrows = 2; // at the start and at the first retry
    // A frame sync that never has a picture, so the channel has to render without one.
    class NullSync : public InputFrameSync {
    public:
        void push(const scanout::InputVideoFrame&) override {}
        bool pick(capture::FrameSurface&, int) override { return false; }
        void setFrameRate(scanout::FrameRate, bool) override {}
        Stats stats() const override { return {}; }
    };
    parts.frameSyncFactory = [](const scanout::VideoMode&, StretchMode, scanout::FrameRate, bool, std::string*) {
        // Converted to the base type here, because the lambda's return type is deduced from this
        // expression.
        return std::unique_ptr<InputFrameSync>(std::make_unique<NullSync>());
    };
    auto channel = make();
    ASSERT_TRUE(channel->start());
    ASSERT_NE(lastInput, nullptr);
    const std::string line = "[" + config.id + "] input ndi failed: receiver crashed";
    EXPECT_EQ(logCount(line), 1);
    const web::Json status = channel->status();
    // The fake did not touch its status when it threw, so the channel itself has to turn the
    // exception into this state and message.
    EXPECT_EQ(status.get("input").getString("state", ""), "error");
    EXPECT_EQ(status.get("input").getString("message", ""), "receiver crashed");
    EXPECT_TRUE(waitFrames(find("o1"), 5)); // on air without its input
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lastInput->starts() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Start and first retry throw, the second retry succeeds: three attempts, two failure lines,
    // two retry lines. The count is read from the one fake made at the start, so the retries reuse
    // that input instead of making a new one.
    EXPECT_EQ(lastInput->starts(), 3);
    EXPECT_EQ(logCount(line), 2);
    EXPECT_EQ(logCount("[" + config.id + "] retrying ndi input"), 2);
    EXPECT_EQ(channel->status().get("input").getString("state", ""), "waiting");
    EXPECT_TRUE(channel->isStarted());
}

} // namespace
