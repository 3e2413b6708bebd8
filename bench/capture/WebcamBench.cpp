// The webcam's picture path: one 1080p MJPG frame decoded and turned into
// BGRA (goal under 8 ms); and the microphone's latency from a sound written
// to pacat until the capture callback hears it (goal under 60 ms; needs a
// PulseAudio server, skipped without one).

#include <qn/capture/MicrophoneCapture.h>

#include "linux/WebcamPictures.h"

#include <benchmark/benchmark.h>
#include <linux/videodev2.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::uint8_t> jpegFrame(int w, int h) {
    std::vector<std::uint8_t> rgb(std::size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = &rgb[(std::size_t(y) * w + x) * 3];
            p[0] = std::uint8_t(x * 255 / w);
            p[1] = std::uint8_t(y * 255 / h);
            p[2] = std::uint8_t((x ^ y) & 0xFF);
        }
    tjhandle jpeg = tjInitCompress();
    unsigned char* data = nullptr;
    unsigned long size = 0;
    tjCompress2(jpeg, rgb.data(), w, 0, h, TJPF_RGB, &data, &size, TJSAMP_422, 85, 0);
    std::vector<std::uint8_t> out(data, data + size);
    tjFree(data);
    tjDestroy(jpeg);
    return out;
}

void BM_Mjpg1080pToBgra(benchmark::State& state) {
    const auto frame = jpegFrame(1920, 1080);
    qn::capture::detail::WebcamPictures pictures;
    for (auto _ : state)
        if (!pictures.convert(V4L2_PIX_FMT_MJPEG, frame.data(), frame.size(), 1920, 1080, 0))
            state.SkipWithError("the frame did not decode");
}
BENCHMARK(BM_Mjpg1080pToBgra)->Unit(benchmark::kMillisecond);

void BM_MicrophoneLatency(benchmark::State& state) {
    if (std::system("pactl info >/dev/null 2>&1") != 0) {
        state.SkipWithError("no PulseAudio server");
        return;
    }
    const std::string sink = "qn_mic_bench_" + std::to_string(::getpid());
    std::string module;
    if (FILE* p = ::popen(("pactl load-module module-null-sink sink_name=" + sink).c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, p)) module = std::to_string(std::atoi(line));
        ::pclose(p);
    }
    std::atomic<std::int64_t> heardNs{0};
    qn::capture::MicrophoneCapture capture(sink + ".monitor");
    std::string error;
    const auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    capture.start(
        [&](const qn::scanout::InputAudio& a) {
            for (int i = 0; i < a.samplesPerChannel; ++i)
                if (std::fabs(a.channels[0][i]) > 0.25f && heardNs == 0) heardNs = nowNs();
        },
        error);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[0], 0);
        ::close(pipeFds[1]);
        const std::string device = "--device=" + sink;
        ::execlp("pacat", "pacat", device.c_str(), "--format=float32le", "--rate=48000", "--channels=2",
                 "--latency-msec=10", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[0]);
    std::vector<float> silence(2 * 480, 0.0f), loud(2 * 480, 0.5f);
    double worstMs = 0;
    for (auto _ : state) {
        for (int i = 0; i < 20; ++i) { // 200 ms of silence first
            if (::write(pipeFds[1], silence.data(), silence.size() * 4) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        heardNs = 0;
        const std::int64_t sent = nowNs();
        if (::write(pipeFds[1], loud.data(), loud.size() * 4) < 0) break;
        while (heardNs == 0 && nowNs() - sent < 2'000'000'000) {
            if (::write(pipeFds[1], silence.data(), silence.size() * 4) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double ms = (heardNs - sent) / 1e6;
        worstMs = std::max(worstMs, ms);
        state.SetIterationTime(ms / 1000);
    }
    state.counters["worst_ms"] = worstMs;
    ::close(pipeFds[1]);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    capture.stop();
    if (!module.empty()) std::system(("pactl unload-module " + module).c_str());
}
BENCHMARK(BM_MicrophoneLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

} // namespace
