#include <qn/scanout/AudioDeviceOutput.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <qn/scanout/VideoMode.h>
#include <qn/web/Log.h>

#include "AudioTestSupport.h"

namespace qn::scanout {
namespace {

using namespace std::chrono_literals;
using namespace test;

constexpr float toneAmplitude = 0.5f;
// RMS of the tone at full volume, in dB below full scale.
const double fullToneDb = toDb(toneAmplitude / std::sqrt(2.0));

class PulseEnvironment : public ::testing::Environment {
public:
    void TearDown() override { stopPrivatePulseServer(); }
};
const auto* environment = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

class AudioDeviceOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        qn::setLogLevel(qn::LogLevel::debug);
        if (!ensurePulseServer()) GTEST_SKIP() << "no PulseAudio server";
    }
};

const VideoMode& mode() { return videoModes().front(); }

struct Measured {
    bool sound = false;
    double hz = 0;
    double db = -200;
};

// Plays the tone on `output` (already started) and measures it on `sink`'s monitor.
Measured playAndMeasure(AudioDeviceOutput& output, const std::string& sink) {
    MonitorRecorder recorder(sink);
    ToneFeeder feeder(output, 1000, toneAmplitude);
    feeder.start();
    Measured m;
    if (!recorder.waitSound(0.005f, 5s)) return m;
    const auto samples = recorder.left();
    const std::size_t onset = firstAbove(samples, 0.005f);
    // Past the fade-in, 400 ms of tone.
    const std::size_t from = onset + 4800, count = 19200;
    if (!recorder.waitFrames(from + count, 5s)) return m;
    feeder.stop();
    const auto all = recorder.left();
    m.sound = true;
    m.hz = crossingsHz(all, from, count);
    // The median of 10 ms windows: one late block on a loaded machine does not move it.
    std::vector<double> windows;
    for (std::size_t at = from; at + 480 <= from + count; at += 480) windows.push_back(rms(all, at, 480));
    std::nth_element(windows.begin(), windows.begin() + windows.size() / 2, windows.end());
    m.db = toDb(windows[windows.size() / 2]);
    return m;
}

TEST_F(AudioDeviceOutputTest, PlaysTheToneOnTheChosenSink) {
    NullSink sink("Studio Monitors");
    ASSERT_TRUE(sink.loaded());
    AudioDeviceOutput output({sink.name(), 1.0f});
    EXPECT_EQ(output.type(), "audio");
    EXPECT_FALSE(output.wantsVideo());
    EXPECT_TRUE(output.wantsFrame());
    EXPECT_FALSE(output.isClock());
    EXPECT_FALSE(output.isIdle());
    const int playingBefore = logCount("Local audio playing on 'Studio Monitors'");
    ASSERT_TRUE(output.start(mode()));
    EXPECT_EQ(logCount("Local audio playing on 'Studio Monitors'"), playingBefore + 1);
    const auto status = output.status();
    EXPECT_EQ(status.state, OutputRunning);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.buffered, -1); // fields that do not apply keep their defaults

    const auto m = playAndMeasure(output, sink.name());
    ASSERT_TRUE(m.sound);
    EXPECT_NEAR(m.hz, 1000, 20);
    EXPECT_NEAR(m.db, fullToneDb, 0.5);
    output.stop();
    EXPECT_EQ(output.status().state, OutputStopped);
}

TEST_F(AudioDeviceOutputTest, VolumeIsClampedAndApplied) {
    NullSink sink("Volume Check");
    ASSERT_TRUE(sink.loaded());
    struct Case {
        float volume;
        std::optional<double> gainDb; // none: silent
    };
    for (const Case& c : {Case{0.5f, -6.02}, Case{1.5f, 0.0}, Case{-0.2f, std::nullopt}}) {
        SCOPED_TRACE(c.volume);
        AudioDeviceOutput output({sink.name(), c.volume});
        ASSERT_TRUE(output.start(mode()));
        if (c.gainDb) {
            const auto m = playAndMeasure(output, sink.name());
            ASSERT_TRUE(m.sound);
            EXPECT_NEAR(m.db, fullToneDb + *c.gainDb, 0.5);
        } else {
            MonitorRecorder recorder(sink.name());
            ToneFeeder feeder(output, 1000, toneAmplitude);
            feeder.start();
            // Long enough for the FIFO to prime and the tone to reach the sink.
            ASSERT_TRUE(recorder.waitFrames(48000 * 6 / 10, 5s));
            ASSERT_GE(feeder.blocks(), 10u);
            feeder.stop();
            const auto samples = recorder.left();
            EXPECT_LT(rms(samples, 0, samples.size()), 1e-5);
        }
    }
}

// The new volume applies from the next fill on: sound already queued in the
// FIFO when it changes plays at the new level.
TEST_F(AudioDeviceOutputTest, LiveVolumeChangeTakesEffectWithinOneFill) {
    NullSink sink("Live Volume");
    ASSERT_TRUE(sink.loaded());
    AudioDeviceOutput output({sink.name(), 1.0f});
    ASSERT_TRUE(output.start(mode()));
    MonitorRecorder recorder(sink.name());
    ToneFeeder feeder(output, 1000, toneAmplitude);
    constexpr std::uint64_t switchBlock = 25;
    feeder.beforeBlock = [&](std::uint64_t block) {
        if (block != switchBlock) return;
        output.setVolume(0.5f);
        feeder.setFrequency(2000);
    };
    feeder.start();
    ASSERT_TRUE(recorder.waitSound(0.005f, 5s));
    const std::size_t onset = firstAbove(recorder.left(), 0.005f);
    ASSERT_TRUE(recorder.waitFrames(onset + 48000 * 15 / 10, 5s));
    feeder.stop();
    const auto samples = recorder.left();
    constexpr std::size_t window = 480;
    std::optional<std::size_t> quieter, higher;
    for (std::size_t at = onset + 4800; at + window <= samples.size(); at += window) {
        if (!quieter && rms(samples, at, window) < 0.26) quieter = at;
        if (!higher && crossingsHz(samples, at, window) > 1500) higher = at;
    }
    ASSERT_TRUE(quieter && higher);
    EXPECT_LE(*quieter, *higher);
    // And it stays at the new level.
    EXPECT_NEAR(toDb(rms(samples, *higher + 4800, 9600)), fullToneDb - 6.02, 0.5);
}

TEST_F(AudioDeviceOutputTest, EmptyFifoPlaysSilenceAndStaysRunning) {
    NullSink sink("Quiet Room");
    ASSERT_TRUE(sink.loaded());
    AudioDeviceOutput output({sink.name(), 1.0f});
    ASSERT_TRUE(output.start(mode()));
    MonitorRecorder recorder(sink.name());
    ASSERT_TRUE(recorder.waitFrames(48000 / 2, 5s));
    const auto samples = recorder.left();
    EXPECT_LT(rms(samples, 0, samples.size()), 1e-6);
    EXPECT_EQ(output.status().state, OutputRunning);
    EXPECT_EQ(output.status().message, "");
}

TEST_F(AudioDeviceOutputTest, StartFailuresAreTheStatusAndLoggedOnce) {
    NullSink pageSink("page capture", fmt::format("qn_page_{}_audiotest", ::getpid()));
    ASSERT_TRUE(pageSink.loaded());
    struct Case {
        const char* label;
        std::string device;
        const char* pulseServer; // null: the test's own
        std::string message;
    };
    const Case cases[] = {
        {"unknown sink", "qn_no_such_sink", nullptr, "audio device not found"},
        {"page capture sink", pageSink.name(), nullptr, "audio device not found"},
        {"no server", "", "unix:/nonexistent/qn-pulse", "audio device enumerator unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.pulseServer) ::setenv("PULSE_SERVER", c.pulseServer, 1);
        AudioDeviceOutput output({c.device, 1.0f});
        const int before = logCount("Local audio: " + c.message);
        EXPECT_FALSE(output.start(mode()));
        EXPECT_EQ(logCount("Local audio: " + c.message), before + 1);
        EXPECT_EQ(output.status().state, OutputError);
        EXPECT_EQ(output.status().message, c.message);
        // No render state: blocks are not counted and stop leaves the error.
        const float* none[1] = {nullptr};
        output.sendAudio(AudioBlock{none, 1, 960, 48000, 0});
        EXPECT_EQ(output.status().framesOut, 0);
        output.stop();
        EXPECT_EQ(output.status().state, OutputError);
        EXPECT_EQ(output.status().message, c.message);
        if (c.pulseServer) {
            EXPECT_TRUE(listAudioOutputDevices().empty());
            ::unsetenv("PULSE_SERVER");
        }
    }
}

TEST_F(AudioDeviceOutputTest, UnloadedSinkIsLostThenNotFoundThenPlaysAgain) {
    NullSink sink("Removable Headset");
    ASSERT_TRUE(sink.loaded());
    AudioDeviceOutput output({sink.name(), 1.0f});
    ASSERT_TRUE(output.start(mode()));
    const int removedBefore = logCount("Local audio: audio device removed");
    {
        ToneFeeder feeder(output, 1000, toneAmplitude);
        feeder.start();
        {
            MonitorRecorder recorder(sink.name());
            ASSERT_TRUE(recorder.waitSound(0.005f, 5s));
        }
        ASSERT_TRUE(sink.unload());
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (output.status().state == OutputRunning && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(output.status().state, OutputError);
        EXPECT_EQ(output.status().message, "audio device lost");
        // Blocks keep coming; the removal is logged once.
        const auto blocks = feeder.blocks();
        while (feeder.blocks() < blocks + 5 && std::chrono::steady_clock::now() < end + 5s)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(logCount("Local audio: audio device removed"), removedBefore + 1);
        EXPECT_EQ(output.status().message, "audio device lost");
    }
    // The channel's retry while the sink is still missing.
    EXPECT_FALSE(output.start(mode()));
    EXPECT_EQ(output.status().message, "audio device not found");
    // Back again under the same name.
    ASSERT_TRUE(sink.load());
    ASSERT_TRUE(output.start(mode()));
    const auto m = playAndMeasure(output, sink.name());
    ASSERT_TRUE(m.sound);
    EXPECT_NEAR(m.hz, 1000, 20);
}

std::vector<AudioDevice> pactlSinks() {
    std::string out;
    std::vector<AudioDevice> sinks;
    if (!pactl({"list", "sinks"}, &out)) return sinks;
    const std::string defaultName = defaultSink();
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        line.erase(0, first);
        if (line.starts_with("Name: ")) sinks.push_back({line.substr(6), "", false});
        else if (line.starts_with("Description: ") && !sinks.empty()) sinks.back().name = line.substr(13);
    }
    std::erase_if(sinks, [](const AudioDevice& d) { return d.id.starts_with("qn_page_"); });
    for (auto& s : sinks) s.isDefault = s.id == defaultName;
    return sinks;
}

bool sameDevices(const std::vector<AudioDevice>& a, const std::vector<AudioDevice>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].name != b[i].name || a[i].isDefault != b[i].isDefault) return false;
    return true;
}

// Every case that changes the server's default sink is here, so that no other
// case of this binary sees it change.
TEST_F(AudioDeviceOutputTest, EmptyIdFollowsTheDefaultSinkAndTheListShowsIt) {
    const std::string original = defaultSink();
    NullSink first("First Default"), second("Second Default");
    NullSink pageSink("page capture", fmt::format("qn_page_{}_default", ::getpid()));
    ASSERT_TRUE(first.loaded() && second.loaded() && pageSink.loaded());
    struct Restore {
        std::string name;
        ~Restore() {
            if (!name.empty()) pactl({"set-default-sink", name});
        }
    } restore{original};

    AudioDeviceOutput output({"", 1.0f});
    ASSERT_TRUE(pactl({"set-default-sink", first.name()}));
    ASSERT_TRUE(output.start(mode()));
    EXPECT_TRUE(playAndMeasure(output, first.name()).sound);

    // The list: the server's sinks in its order, the page sinks left out. Other
    // tests add and remove sinks on the same server, so compare a listing that
    // pactl gave the same before and after.
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        const auto before = pactlSinks();
        const auto listed = listAudioOutputDevices();
        if (!sameDevices(before, pactlSinks())) continue;
        compared = true;
        EXPECT_TRUE(sameDevices(listed, before));
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&](const AudioDevice& d) { return d.id == first.name(); });
        ASSERT_NE(found, listed.end());
        EXPECT_EQ(found->name, "First Default");
        EXPECT_TRUE(found->isDefault);
        EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](const AudioDevice& d) { return d.isDefault; }), 1);
    }
    EXPECT_TRUE(compared);

    // Another default is taken at the next start.
    ASSERT_TRUE(pactl({"set-default-sink", second.name()}));
    ASSERT_TRUE(output.start(mode()));
    EXPECT_TRUE(playAndMeasure(output, second.name()).sound);

    // A page capture sink as the default is no output: it would feed the page capture back.
    ASSERT_TRUE(pactl({"set-default-sink", pageSink.name()}));
    EXPECT_FALSE(output.start(mode()));
    EXPECT_EQ(output.status().message, "no default audio output");
    for (const auto& d : listAudioOutputDevices()) EXPECT_FALSE(d.isDefault) << d.id;
}

TEST_F(AudioDeviceOutputTest, FramesOutCountsBlocksAndRestartsAtZero) {
    NullSink sink("Counter");
    ASSERT_TRUE(sink.loaded());
    AudioDeviceOutput output({sink.name(), 1.0f});
    EXPECT_EQ(output.status().state, OutputStopped);
    output.stop(); // stopping a stopped output does nothing
    EXPECT_EQ(output.status().state, OutputStopped);
    ASSERT_TRUE(output.start(mode()));
    std::vector<float> mono(960, 0.1f);
    const float* channels[1] = {mono.data()};
    for (int i = 0; i < 5; ++i) output.sendAudio(AudioBlock{channels, 1, 960, 48000, std::uint64_t(i)});
    EXPECT_EQ(output.status().framesOut, 5);
    ASSERT_TRUE(output.start(mode()));
    EXPECT_EQ(output.status().framesOut, 0);
    output.sendAudio(AudioBlock{channels, 1, 960, 48000, 0});
    EXPECT_EQ(output.status().framesOut, 1);
    output.stop();
    EXPECT_EQ(output.status().state, OutputStopped);
    EXPECT_EQ(output.status().framesOut, 1);
}

// A PulseAudio server of the test's own that it can kill and start again,
// with one null sink; this process's clients reach it through PULSE_SERVER.
class RestartableServer {
public:
    RestartableServer() {
        char pattern[] = "/tmp/qn-audio-restart-XXXXXX";
        if (::mkdtemp(pattern)) runtime_ = pattern;
        if (const char* previous = std::getenv("PULSE_SERVER")) previous_ = previous;
        ::setenv("PULSE_SERVER", ("unix:" + runtime_ + "/pulse/native").c_str(), 1);
    }
    ~RestartableServer() {
        kill();
        if (previous_) ::setenv("PULSE_SERVER", previous_->c_str(), 1);
        else ::unsetenv("PULSE_SERVER");
        std::error_code ignored;
        std::filesystem::remove_all(runtime_, ignored);
    }
    static constexpr const char* sink = "qn_restart_test";
    bool start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                    "-n", "--load=module-native-protocol-unix",
                    (std::string("--load=module-null-sink sink_name=") + sink).c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            if (pactl({"list", "short", "sinks"})) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    std::string runtime_;
    std::optional<std::string> previous_;
    pid_t pid_ = -1;
};

template <typename Condition>
bool waitUntil(Condition done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST_F(AudioDeviceOutputTest, ServerThatComesBackIsPlayedOnWithoutAStartFromOutside) {
    RestartableServer server;
    ASSERT_TRUE(server.start());
    AudioDeviceOutput output({RestartableServer::sink, 1.0f});
    ASSERT_TRUE(output.start(mode()));
    const int lost = logCount("Local audio: audio device error");
    const int unreachable = logCount("Local audio: audio device enumerator unavailable");
    {
        ToneFeeder feeder(output, 1000, toneAmplitude);
        feeder.start();
        {
            MonitorRecorder recorder(RestartableServer::sink);
            ASSERT_TRUE(recorder.waitSound(0.005f, 5s));
        }
        server.kill();
        EXPECT_TRUE(waitUntil([&] { return output.status().state == OutputError; }, 3s));
        EXPECT_EQ(output.status().message, "audio device lost");
        // Its own attempts meanwhile say nothing more.
        std::this_thread::sleep_for(3s);
        EXPECT_EQ(output.status().state, OutputError);
        EXPECT_EQ(output.status().message, "audio device lost");
        EXPECT_EQ(logCount("Local audio: audio device error"), lost + 1);
    }
    // The channel's retry while the server is down.
    EXPECT_FALSE(output.start(mode()));
    EXPECT_EQ(output.status().message, "audio device enumerator unavailable");
    ASSERT_TRUE(server.start());
    EXPECT_TRUE(waitUntil([&] { return output.status().state == OutputRunning; }, 5s));
    EXPECT_EQ(output.status().message, "");
    // At its level; the pitch is left to the other cases, as a late block under load moves it.
    const auto m = playAndMeasure(output, RestartableServer::sink);
    ASSERT_TRUE(m.sound);
    EXPECT_NEAR(m.db, fullToneDb, 0.5);
    EXPECT_EQ(logCount("Local audio: audio device error"), lost + 1);
    EXPECT_EQ(logCount("Local audio: audio device enumerator unavailable"), unreachable + 1);
    output.stop();
    EXPECT_EQ(output.status().state, OutputStopped);
}

// The render thread runs in real time where that is permitted; otherwise the log says so.
TEST_F(AudioDeviceOutputTest, RenderThreadTakesRealTimeOrSaysWhyNot) {
    NullSink sink("Priority");
    ASSERT_TRUE(sink.loaded());
    AudioDeviceOutput output({sink.name(), 1.0f});
    ASSERT_TRUE(output.start(mode()));
    int policy = -1;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "qn-audio-out") policy = ::sched_getscheduler(std::stoi(task.path().filename().string()));
    }
    ASSERT_NE(policy, -1) << "no render thread";
    if (policy != SCHED_FIFO) {
        bool said = false;
        for (const auto& entry : qn::recentLogEntries(500))
            said = said || entry.message.starts_with("Local audio: real-time priority is not permitted");
        EXPECT_TRUE(said);
    }
}

} // namespace
} // namespace qn::scanout
