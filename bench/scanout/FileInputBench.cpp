// The media-file input playing a 1080p50 H.264 clip made by the ffmpeg CLI:
// hand-on time minus the picture's time (p50, p99, in ms) and processor
// seconds of the decoding threads per minute of playing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qn/scanout/FileInput.h>

namespace {

using Clock = std::chrono::steady_clock;

// Returns the clip's path, or an empty string when the ffmpeg command ends with a non-zero status.
// A file already at that path is reused as it is, so a change to the ffmpeg arguments takes effect
// only once the old file is gone.
std::string makeClip() {
    const auto path = std::filesystem::temp_directory_path() / "qn-bench-1080p50.mp4";
    if (!std::filesystem::exists(path)) {
        const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=50:d=6 "
                                    "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + path.string() + "'";
        if (std::system(command.c_str()) != 0) return {};
    }
    return path.string();
}

void BM_FileInputPlays1080p50(benchmark::State& state) {
    const std::string clip = makeClip();
    if (clip.empty()) {
        state.SkipWithError("ffmpeg could not make the clip");
        return;
    }
    for (auto _ : state) {
        // Guards first and lateMs, which the picture callback writes and the evaluation after
        // stop() reads.
        std::mutex mutex;
        std::vector<double> lateMs;
        Clock::time_point first{};
        qn::scanout::FileInput::Options options;
        options.path = clip;
        options.loop = false;
        qn::scanout::FileInput input(options);
        input.start(
            [&](const qn::scanout::InputVideoFrame& frame) {
                const auto now = Clock::now();
                std::lock_guard lock(mutex);
                // Due times count from the arrival of picture 0, whose own lateness is therefore
                // 0. Picture 50 is due 50 * 20000 us = 1 s after it, and a negative value means a
                // picture came early.
                if (frame.sequence == 0) first = now;
                const auto due = first + std::chrono::microseconds(frame.sequence * 20000);
                lateMs.push_back(std::chrono::duration<double, std::milli>(now - due).count());
            },
            nullptr);
        const auto begin = Clock::now();
        // The clip lasts 6 s, so the 30 s limit only matters when the input never reports its end.
        while (!input.playState().ended && Clock::now() - begin < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const double played = std::chrono::duration<double>(Clock::now() - begin).count();
        // Read before stop(), so that the processor time and the played time cover the same span.
        const double cpu = input.cpuSeconds();
        input.stop();
        std::lock_guard lock(mutex);
        // Without pictures the percentile indexes below would reach into an empty vector.
        if (lateMs.empty()) continue;
        std::sort(lateMs.begin(), lateMs.end());
        state.counters["pictures"] = static_cast<double>(lateMs.size());
        state.counters["late_p50_ms"] = lateMs[lateMs.size() / 2];
        state.counters["late_p99_ms"] = lateMs[lateMs.size() * 99 / 100];
        // Scaled to a minute: 0.6 s of processor time over 6 s played gives 6.
        state.counters["cpu_s_per_min"] = cpu / played * 60.0;
    }
}

BENCHMARK(BM_FileInputPlays1080p50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
