// The audio device output on a PulseAudio null sink, alone and beside a
// running 1080p50 web channel: the delay from sendAudio to the sink (measured
// on its monitor, so it includes the monitor's own small delay), the gaps in
// a continuous tone per minute (underruns of the FIFO or the stream) and the
// CPU share of the output's render thread. Each run plays for a minute.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <qn/browser/Engine.h>
#include <qn/browser/UiThread.h>
#include <qn/capture/GpuContext.h>
#include <qn/channel/Channel.h>
#include <qn/scanout/AudioDeviceOutput.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Log.h>

#include "EngineTestSupport.h"
#include "FakeOutputs.h"

using namespace qn;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int rate = 48000;
constexpr int blockSamples = 960; // one 50 Hz tick
constexpr int cycleBlocks = 25;   // 500 ms: 200 ms of tone, then silence
constexpr int toneBlocks = 10;
constexpr float silentLevel = 1e-3f;

int shell(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        if (out) *out += buffer;
    return ::pclose(pipe);
}

// A null sink of its own for the run.
struct Sink {
    std::string name = fmt::format("qn_audiobench_{}", ::getpid());
    int module = -1;
    Sink() {
        std::string out;
        if (shell("pactl load-module module-null-sink sink_name=" + name + " 2>/dev/null", &out) == 0)
            module = std::atoi(out.c_str());
    }
    ~Sink() {
        if (module >= 0) shell(fmt::format("pactl unload-module {} >/dev/null 2>&1", module));
    }
};

// The sink's monitor in 5 ms reads, each stamped when it returned.
struct Monitor {
    pa_simple* stream = nullptr;
    std::thread reader;
    std::atomic<bool> running{true};
    std::mutex lock;
    std::vector<float> left;
    std::vector<std::pair<std::size_t, Clock::time_point>> stamps; // samples so far, time

    explicit Monitor(const std::string& sink) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = 240 * 8;
        const std::string device = sink + ".monitor";
        stream = pa_simple_new(nullptr, "qn audio bench", PA_STREAM_RECORD, device.c_str(), "monitor", &spec, nullptr,
                               &attr, nullptr);
        if (!stream) return;
        reader = std::thread([this] {
            std::vector<float> chunk(240 * 2);
            while (running) {
                if (pa_simple_read(stream, chunk.data(), chunk.size() * sizeof(float), nullptr) < 0) break;
                const auto now = Clock::now();
                std::lock_guard guard(lock);
                for (std::size_t i = 0; i < chunk.size(); i += 2) left.push_back(chunk[i]);
                stamps.emplace_back(left.size(), now);
            }
        });
    }
    ~Monitor() {
        running = false;
        if (reader.joinable()) reader.join();
        if (stream) pa_simple_free(stream);
    }
    // When sample `index` reached the monitor.
    Clock::time_point timeOf(std::size_t index) {
        const auto it = std::lower_bound(stamps.begin(), stamps.end(), index + 1,
                                         [](const auto& stamp, std::size_t i) { return stamp.first < i; });
        if (it == stamps.end()) return Clock::time_point{};
        return it->second - std::chrono::microseconds(std::int64_t(it->first - index) * 1'000'000 / rate);
    }
};

// Sends 20 ms blocks like a 50 Hz channel: tone bursts with silence between.
struct Feeder {
    scanout::AudioDeviceOutput& output;
    std::atomic<bool> running{true};
    std::vector<Clock::time_point> onsets;
    std::thread thread;

    explicit Feeder(scanout::AudioDeviceOutput& out) : output(out) {
        thread = std::thread([this] {
            std::vector<float> left(blockSamples), right(blockSamples);
            const float* channels[2] = {left.data(), right.data()};
            double phase = 0;
            auto due = Clock::now();
            // One cycle of silence first, so the first burst starts on a primed FIFO.
            for (std::uint64_t tick = 0; running; ++tick) {
                const bool tone = tick >= cycleBlocks && tick % cycleBlocks < toneBlocks;
                if (tone && tick % cycleBlocks == 0) phase = 0;
                for (int i = 0; i < blockSamples; ++i) {
                    left[i] = right[i] = tone ? 0.5f * float(std::sin(phase)) : 0.0f;
                    phase += 2 * std::numbers::pi * 1000.0 / rate;
                }
                if (tone && tick % cycleBlocks == 0) onsets.push_back(Clock::now());
                output.sendAudio(scanout::AudioBlock{channels, 2, blockSamples, rate, tick});
                due += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(due);
            }
        });
    }
    void stop() {
        running = false;
        if (thread.joinable()) thread.join();
    }
    ~Feeder() { stop(); }
};

// utime + stime of the output's render thread, in clock ticks; -1 when not found.
long renderThreadTicks() {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "qn-audio-out") continue;
        std::ifstream statFile(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), {});
        std::size_t at = stat.rfind(')');
        if (at == std::string::npos) return -1;
        std::vector<std::string> fields;
        std::size_t pos = at + 2;
        while (pos < stat.size()) {
            const std::size_t next = stat.find(' ', pos);
            fields.push_back(stat.substr(pos, next - pos));
            if (next == std::string::npos) break;
            pos = next + 1;
        }
        // Fields from the state on: utime and stime are the 12th and 13th.
        if (fields.size() < 13) return -1;
        return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());
    }
    return -1;
}

struct Figures {
    double latencyAvgMs = 0, latencyMaxMs = 0, gapsPerMinute = 0, cpuPercent = 0;
    int bursts = 0;
};

// Plays for `seconds` while `idle` runs on the calling thread (the UI loop of a channel, or a sleep).
bool measure(benchmark::State& state, int seconds, const std::function<void(int ms)>& idle, Figures& f) {
    Sink sink;
    if (sink.module < 0) {
        state.SkipWithError("no PulseAudio server");
        return false;
    }
    scanout::AudioDeviceOutput output({sink.name, 1.0f});
    if (!output.start(scanout::videoModes().front())) {
        state.SkipWithError("the output did not start");
        return false;
    }
    Monitor monitor(sink.name);
    if (!monitor.stream) {
        state.SkipWithError("no monitor stream");
        return false;
    }
    const long ticksBefore = renderThreadTicks();
    const auto started = Clock::now();
    Feeder feeder(output);
    idle(seconds * 1000);
    feeder.stop();
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    const long ticksAfter = renderThreadTicks();
    idle(300);
    monitor.running = false;
    if (monitor.reader.joinable()) monitor.reader.join();
    output.stop();

    std::lock_guard guard(monitor.lock);
    const auto& samples = monitor.left;
    std::vector<double> latencies;
    int gaps = 0;
    std::size_t quiet = 0;
    // The monitor's first reads are no faithful copy of the sink's start (a
    // few blips before the first burst): gaps count from the first burst on.
    bool inBursts = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) < silentLevel) {
            ++quiet;
            continue;
        }
        if (quiet >= 2400) { // after 50 ms of silence: a burst begins
            inBursts = true;
            const auto arrived = monitor.timeOf(i);
            const auto sent = std::upper_bound(feeder.onsets.begin(), feeder.onsets.end(), arrived);
            if (sent != feeder.onsets.begin())
                latencies.push_back(std::chrono::duration<double, std::milli>(arrived - *(sent - 1)).count());
        } else if (quiet >= 24 && inBursts) {
            ++gaps; // half a millisecond of silence inside a burst
        }
        quiet = 0;
    }
    f.bursts = int(latencies.size());
    for (double l : latencies) {
        f.latencyAvgMs += l;
        f.latencyMaxMs = std::max(f.latencyMaxMs, l);
    }
    if (!latencies.empty()) f.latencyAvgMs /= double(latencies.size());
    f.gapsPerMinute = gaps * 60.0 / wall;
    if (ticksBefore >= 0 && ticksAfter >= 0)
        f.cpuPercent = 100.0 * double(ticksAfter - ticksBefore) / double(::sysconf(_SC_CLK_TCK)) / wall;
    return true;
}

void report(benchmark::State& state, const Figures& f) {
    state.counters["latency_ms_avg"] = f.latencyAvgMs;
    state.counters["latency_ms_max"] = f.latencyMaxMs;
    state.counters["underruns_per_min"] = f.gapsPerMinute;
    state.counters["render_thread_cpu_pct"] = f.cpuPercent;
    state.counters["bursts"] = f.bursts;
}

void BM_AudioDeviceOutputAlone(benchmark::State& state) {
    setLogLevel(LogLevel::warn);
    Figures f;
    for (auto _ : state)
        if (!measure(state, 60, [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, f))
            return;
    report(state, f);
}

const char* movingPage = R"(<html><body style="margin:0;background:transparent;font-family:sans-serif">
<div id="bar" style="position:absolute;left:0;top:860px;width:1200px;height:120px;
 background:linear-gradient(90deg,#0a3d91,#1f7ae0);color:#fff;font-size:56px;line-height:120px">
 Audio benchmark <span id="t"></span></div>
<script>
function step(t) {
  document.getElementById('bar').style.left = (Math.sin(t / 700) * 200 + 200) + 'px';
  document.getElementById('t').textContent = Math.floor(t);
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>)";

void runUi(int ms) {
    qn::test::runUiUntil([] { return false; }, ms);
}

void BM_AudioDeviceOutputBesideWebChannel1080p50(benchmark::State& state) {
    setLogLevel(LogLevel::warn);
    const std::filesystem::path folder = qn::test::engineTestFolder("qn-audio-bench", QN_HELPER);
    if (folder.empty()) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::ofstream(folder / "page.html") << movingPage;

    channel::ChannelConfig config;
    config.id = "bench";
    config.source = "web";
    config.url = "file://" + (folder / "page.html").string();
    config.format = "1080p50";
    for (int i = 0; i < 2; ++i) {
        channel::OutputConfig o;
        o.id = "o" + std::to_string(i + 1);
        o.type = "ndi";
        config.outputs.push_back(o);
    }
    channel::ChannelParts parts;
    parts.outputs = [](const channel::OutputConfig&, const std::shared_ptr<capture::GpuContext>&) {
        return std::unique_ptr<scanout::VideoOutput>(std::make_unique<test::FakeOutput>("ndi"));
    };
    channel::Channel channel(config, capture::createGpuContext(), false, 0, std::move(parts));
    channel.start();
    runUi(3000);
    const auto& stats = channel.statistics();
    const std::uint64_t renderedBefore = stats.framesRendered.load();
    Figures f;
    for (auto _ : state)
        if (!measure(state, 60, runUi, f)) break;
    state.counters["channel_ticks"] = double(stats.framesRendered.load() - renderedBefore);
    report(state, f);
    channel.stop();
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (browser::browsers::count() > 0 && Clock::now() < end) runUi(50);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

BENCHMARK(BM_AudioDeviceOutputAlone)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_AudioDeviceOutputBesideWebChannel1080p50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
