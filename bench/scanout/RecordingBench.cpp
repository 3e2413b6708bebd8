// Recording throughput per codec at 1080p50, and what handing a frame to a
// recording costs the render thread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/RecordingPipeline.h>
#include <qn/web/Log.h>

namespace qn::scanout {
namespace {

using Clock = std::chrono::steady_clock;

// Process id and random number keep parallel runs apart. Declare it before the Recording that
// writes into it, so that it is destroyed, and the folder deleted, after the recording.
struct Folder {
    std::filesystem::path path;
    Folder() {
        std::random_device random;
        path = std::filesystem::temp_directory_path() / fmt::format("qn-rec-bench-{}-{:08x}", ::getpid(), random());
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        // The overload with an error code is used because an exception leaving a destructor would
        // end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Owns one picture and one audio block that are reused for every frame. What frame() and audio()
// return only points into this memory, so the Feed must outlive it, and the next frame() call
// changes the pixels behind earlier views.
struct Feed {
    int width;
    int height;
    FrameRate rate;
    std::vector<std::uint8_t> pixels;
    std::vector<float> left;
    std::vector<float> right;

    Feed(int w, int h, FrameRate r) : width(w), height(h), rate(r), pixels(std::size_t(w) * 4 * h) {
        // A gradient with some movement makes the encoders work as on real pictures.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Four bytes per pixel. The first rises from 0 at the left edge to 254 at x = 1919
                // (1919 * 255 / 1920), the second does the same downwards, and the third repeats
                // every 256 pixels.
                std::uint8_t* p = &pixels[(std::size_t(y) * w + x) * 4];
                p[0] = std::uint8_t(x * 255 / w);
                p[1] = std::uint8_t(y * 255 / h);
                p[2] = std::uint8_t((x + y) & 0xFF);
                p[3] = 255;
            }
        // 960 samples are 20 ms at 48 kHz, one frame at 50 fps. They hold exactly 20 periods of
        // the 1000 Hz tone, so repeating the block joins without a click.
        left.resize(960);
        right.resize(960);
        for (std::size_t i = 0; i < left.size(); ++i)
            left[i] = right[i] = float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
    }

    // Changes only the first byte of row number % height. In a 1080-row picture, frame 1080 comes
    // back to row 0 and the second XOR restores the byte that frame 0 changed.
    FrameView frame(std::uint64_t number) {
        // Shift one row so consecutive pictures differ.
        pixels[(number % std::uint64_t(height)) * std::size_t(width) * 4] ^= 0x55;
        FrameView v;
        v.width = width;
        v.height = height;
        v.data = pixels.data();
        v.size = pixels.size();
        v.stride = std::size_t(width) * 4;
        v.frameNumber = number;
        return v;
    }

    AudioBlock audio(std::uint64_t number) {
        // The returned block points at this array, so it has to outlive the call. There is one per
        // thread, and the next audio() call on that thread overwrites it, even when made on
        // another Feed.
        static thread_local const float* channels[2];
        channels[0] = left.data();
        channels[1] = right.data();
        // The vectors hold 960 samples, enough for 50 fps and above; a slower rate needs more
        // samples per frame and so longer vectors.
        return AudioBlock{channels, 2, samplesOfFrame(std::int64_t(number), rate), 48000, number};
    }
};

RecordOutputOptions benchOptions(const Folder& folder, std::string_view codec) {
    RecordOutputOptions o;
    o.name = "Bench";
    o.folder = folder.path.string();
    o.codec = std::string(codec);
    o.segmentMinutes = 0;
    o.audio = true;
    return o;
}

// Polls for at least 4 s (20000 * 200 us) before giving up, so a stalled encoder cannot hang the
// benchmark. False means that there is still no free slot.
bool waitForSlot(const Recording& recording) {
    for (int i = 0; i < 20000 && recording.freeSlots() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return recording.freeSlots() > 0;
}

// Frames per second the recording writes when fed as fast as it takes them.
void encodedFramesPerSecond(benchmark::State& state, std::string_view codecName) {
    setLogLevel(LogLevel::warn);
    const RecordingCodec* codec = findRecordingCodec(codecName);
    const VideoMode mode = customVideoMode(1920, 1080, {50, 1});
    // Three seconds of video at 50 fps.
    const int frames = 150;
    Feed feed(mode.width, mode.height, mode.rate);
    for (auto _ : state) {
        Folder folder;
        Recording recording(benchOptions(folder, codecName), mode, *codec);
        std::string error;
        if (!recording.open(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const auto start = Clock::now();
        for (int i = 0; i < frames; ++i) {
            // On a timeout the feeding ends early. The fps below stays meaningful because it uses
            // the frames written, not the 150 planned.
            if (!waitForSlot(recording)) break;
            recording.pushVideo(feed.frame(std::uint64_t(i)));
            recording.pushAudio(feed.audio(std::uint64_t(i)));
        }
        // Stopping is part of the timed span, so frames still queued after the last push are paid
        // for too: 150 frames written in 1.5 s give 100 fps.
        recording.stop();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["fps"] = double(recording.framesOut()) / seconds;
        state.counters["dropped"] = double(recording.framesDropped());
        state.counters["workers"] = recording.workerCount();
        state.SetLabel(recording.encoderName());
    }
}

// The render thread's cost of one pushVideo + pushAudio at 1080p (a copy into a slot).
void handOverPerFrame(benchmark::State& state) {
    setLogLevel(LogLevel::warn);
    const VideoMode mode = customVideoMode(1920, 1080, {50, 1});
    Folder folder;
    Recording recording(benchOptions(folder, "mpeg2"), mode, *findRecordingCodec("mpeg2"));
    std::string error;
    if (!recording.open(error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    Feed feed(mode.width, mode.height, mode.rate);
    std::uint64_t number = 0;
    double worst = 0;
    for (auto _ : state) {
        // Outside the timed part: waiting for the encoder is not a cost of handing a frame over.
        waitForSlot(recording);
        const auto start = Clock::now();
        recording.pushVideo(feed.frame(number));
        recording.pushAudio(feed.audio(number));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        ++number;
    }
    recording.stop();
    state.counters["worst_ms"] = worst * 1000.0;
    // One frame at 50 fps lasts 20 ms; shown beside worst_ms for comparison.
    state.counters["frame_budget_ms"] = 20.0;
}

// UseManualTime reports what SetIterationTime received, which leaves out creating the folder and
// opening the recording. One iteration already encodes 150 frames.
BENCHMARK_CAPTURE(encodedFramesPerSecond, prores, "prores")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodedFramesPerSecond, prores_noalpha, "prores-noalpha")
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodedFramesPerSecond, cineform, "cineform")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodedFramesPerSecond, utvideo, "utvideo")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodedFramesPerSecond, h264, "h264")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encodedFramesPerSecond, mpeg2, "mpeg2")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(handOverPerFrame)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace qn::scanout
