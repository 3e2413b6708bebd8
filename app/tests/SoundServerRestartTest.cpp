// LumoraNative on air with sound while its PulseAudio server is killed and
// started again: a sound server of the test's own, a layout shown by a client
// program, an audio output to a null sink whose monitor the test records.
#include "AppTestSupport.h"

#include <qn/test/Wait.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path program = fs::path(QN_BINARY_DIR) / "app" / "LumoraNative";
constexpr const char* outputSink = "qn_on_air";

pid_t spawn(std::vector<std::string> args, const std::vector<std::string>& env, const fs::path& output) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XDG_DATA_HOME" || name == "XDG_RUNTIME_DIR" ||
            name.starts_with("PULSE_"))
            continue;
        environment.push_back(entry);
    }
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

void end(pid_t& pid, int signal) {
    if (pid <= 0) return;
    ::kill(pid, signal);
    for (int i = 0; i < 1000; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// A PulseAudio server in `runtime`, with the output's null sink.
class SoundServer {
public:
    explicit SoundServer(fs::path runtime) : runtime_(std::move(runtime)) {}
    ~SoundServer() { end(pid_, SIGTERM); }
    std::string address() const { return "unix:" + (runtime_ / "pulse" / "native").string(); }
    bool start() {
        pid_ = spawn({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "-n",
                      "--load=module-native-protocol-unix",
                      std::string("--load=module-null-sink sink_name=") + outputSink + " rate=48000 channels=2"},
                     {"XDG_RUNTIME_DIR=" + runtime_.string()}, runtime_.parent_path() / "pulse.log");
        return pid_ > 0 && qn::test::waitUntil(
                               [&] { return runProgram({"pactl", "list", "short", "sinks"}, 2000).exitCode == 0; },
                               10000, 100);
    }
    void kill() { end(pid_, SIGKILL); }

private:
    fs::path runtime_;
    pid_t pid_ = -1;
};

struct Level {
    double left = 0;
    double right = 0;
};

// The level of each side over `ms` of the output sink's monitor: the median
// RMS of its 20 ms windows, so a late block on a loaded machine does not move
// it (the first 100 ms left out: parec's start).
Level recordOutput(int ms) {
    const auto raw = runProgram({"parec", "-d", std::string(outputSink) + ".monitor", "--format=float32le",
                                 "--rate=48000", "--channels=2", "--raw", "--latency-msec=20"},
                                ms)
                         .output;
    const std::size_t frames = raw.size() / (2 * sizeof(float));
    constexpr std::size_t window = 960;
    std::vector<double> left, right;
    for (std::size_t at = 4800; at + window <= frames; at += window) {
        double l = 0, r = 0;
        for (std::size_t i = at; i < at + window; ++i) {
            float s[2];
            std::memcpy(s, raw.data() + i * sizeof s, sizeof s);
            l += double(s[0]) * s[0];
            r += double(s[1]) * s[1];
        }
        left.push_back(std::sqrt(l / window));
        right.push_back(std::sqrt(r / window));
    }
    Level level;
    if (left.empty()) return level;
    const auto median = [](std::vector<double>& v) {
        std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
        return v[v.size() / 2];
    };
    level.left = median(left);
    level.right = median(right);
    return level;
}

// The audio output's state and message in the channel's status.
std::pair<std::string, std::string> outputState(std::uint16_t port) {
    const auto answer = runProgram({"curl", "-s", "http://127.0.0.1:" + std::to_string(port) + "/api/channels/main"});
    const auto status = Json::parse(answer.output);
    if (!status) return {};
    const Json& output = status->get("status").get("outputs").at(0);
    return {output.getString("state", ""), output.getString("message", "")};
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// One second of `hz` (whole cycles) at half scale on the right only, 16-bit:
// loops seamlessly.
std::string rightToneWav(int hz) {
    const std::uint32_t frames = 48000, bytes = frames * 4;
    std::string wav = "RIFF";
    auto put = [&](std::uint32_t v, int size) {
        for (int i = 0; i < size; ++i) wav.push_back(char((v >> (8 * i)) & 0xff));
    };
    put(36 + bytes, 4);
    wav += "WAVEfmt ";
    put(16, 4), put(1, 2), put(2, 2), put(48000, 4), put(48000 * 4, 4), put(4, 2), put(16, 2);
    wav += "data";
    put(bytes, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        put(0, 2);
        put(std::uint16_t(std::int16_t(std::lround(16384 * std::sin(2 * M_PI * hz * i / 48000.0)))), 2);
    }
    return wav;
}

// A tone of half scale has an RMS of 0.354.
constexpr double toneRms = 0.3536;
bool bothSidesPlay(const Level& l) { return l.left > toneRms * 0.7 && l.right > toneRms * 0.7; }

TEST(SoundServerRestart, PageSoundAndTheAudioOutputComeBackByThemselves) {
    TempFolder folder;
    const fs::path runtime = folder.path() / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    SoundServer sound(runtime);
    ::setenv("PULSE_SERVER", sound.address().c_str(), 1); // for pactl and parec
    ASSERT_TRUE(sound.start()) << readText(folder.path() / "pulse.log");

    // 1 kHz from Web Audio on the left and from a media element on the
    // right; beside each, a 700 Hz one the page paused itself, which must
    // stay silent.
    const fs::path layouts = folder.path() / "layouts";
    writeText(layouts / "right.wav", rightToneWav(1000));
    writeText(layouts / "held.wav", rightToneWav(700));
    writeText(layouts / "Tone.html", R"(<!doctype html><html><head><script src="/lumora/layout.js"></script></head>
<body style="margin:0;background:transparent"><audio src="right.wav" loop autoplay></audio>
<audio id="held" src="held.wav" loop></audio><script>
function leftTone(hz) {
  const c = new AudioContext({sampleRate: 48000});
  const o = c.createOscillator(), g = c.createGain(), m = c.createChannelMerger(2);
  o.frequency.value = hz; g.gain.value = 0.5;
  o.connect(g); g.connect(m, 0, 0); m.connect(c.destination); o.start();
  return c;
}
leftTone(1000);
leftTone(700).suspend();
const held = document.getElementById('held');
held.play().then(() => setTimeout(() => held.pause(), 300));
</script></body></html>)");
    const fs::path base = folder.path() / "data" / "Varnel" / "LumoraNative";
    const auto lumoraPort = freePort();
    Json config = Json::object();
    config["channel"]["format"] = "720p50";
    config["channel"]["lumora"]["bindAddress"] = "127.0.0.1";
    config["channel"]["lumora"]["port"] = lumoraPort;
    config["channel"]["lumora"]["folder"] = layouts.string();
    config["channel"]["lumora"]["preview"] = false;
    Json output = Json::object();
    output["id"] = "speakers";
    output["type"] = "audio";
    output["audio"]["device"] = outputSink;
    output["audio"]["volume"] = 1.0;
    config["channel"]["outputs"] = Json::array();
    config["channel"]["outputs"].pushBack(output);
    writeText(base / "config.json", config.dump(2));

    const auto port = freePort();
    const fs::path log = folder.path() / "program.out";
    pid_t app = spawn({program.string(), "--port=" + std::to_string(port), "--bind=127.0.0.1", "--hidden", "--no-gpu"},
                      {"XDG_DATA_HOME=" + (folder.path() / "data").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
                       "QT_QPA_PLATFORM=offscreen", "PULSE_SERVER=" + sound.address()},
                      log);
    ASSERT_GT(app, 0);
    struct Ender {
        pid_t& pid;
        ~Ender() { end(pid, SIGTERM); }
    } ender{app};
    ASSERT_TRUE(qn::test::waitUntil([&] { return readText(log).find("Runtime ready") != std::string::npos; }, 30000, 50))
        << readText(log);
    const auto shown = runProgram({"python3", QN_SOURCE_DIR "/app/tests/show_layout_client.py",
                                   std::to_string(lumoraPort), "Tone.html", "Tone"},
                                  40000);
    ASSERT_EQ(shown.exitCode, 0) << shown.output << readText(log);

    Level before;
    ASSERT_TRUE(qn::test::waitUntil([&] { return bothSidesPlay(before = recordOutput(600)); }, 15000, 10))
        << before.left << " " << before.right << "\n" << readText(log);

    sound.kill();
    // While it is down the output says so, and the channel runs on.
    std::pair<std::string, std::string> down;
    EXPECT_TRUE(qn::test::waitUntil([&] { return (down = outputState(port)).first == "error"; }, 5000, 100))
        << down.first;
    EXPECT_FALSE(down.second.empty());
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(outputState(port).first, "error");

    ASSERT_TRUE(sound.start());
    const auto back = std::chrono::steady_clock::now();
    Level after;
    EXPECT_TRUE(qn::test::waitUntil([&] { return bothSidesPlay(after = recordOutput(600)); }, 8000, 10))
        << after.left << " " << after.right << "\n" << readText(log);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    EXPECT_LT(seconds, 8.0);
    // The tones at their level, and nothing the page had paused beside them.
    after = recordOutput(1200);
    EXPECT_NEAR(after.left, toneRms, 0.05);
    EXPECT_NEAR(after.right, toneRms, 0.05);
    EXPECT_EQ(outputState(port).first, "running");

    // Each loss said once, each return said.
    const std::string text = readText(log);
    EXPECT_EQ(count(text, "[error] Local audio: audio device error"), 1u) << text;
    EXPECT_EQ(count(text, "[error] [main] audio stream error: "), 1u) << text;
    EXPECT_EQ(count(text, "[info] [main] audio stream started again (48000 Hz, 2 ch)"), 1u) << text;
    EXPECT_EQ(count(text, "[info] Local audio playing on 'Null Output'"), 2u) << text;
    ::unsetenv("PULSE_SERVER");
}

} // namespace
} // namespace lumoranative::test
