// The NDI output's render-thread cost per 1080p picture (goal: under 2 ms),
// and a 1080p50 round trip through the test runtime on loopback: pictures a
// second, drops and the latency from sendVideo to the input's callback.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <qn/scanout/NdiInput.h>
#include <qn/scanout/NdiOutput.h>
#include <qn/scanout/NdiRuntime.h>
#include <qn/scanout/VideoMode.h>

using namespace qn::scanout;
using Clock = std::chrono::steady_clock;

namespace {

// Each benchmark here calls this before it makes an output and returns at once on false, when the
// skip message is already set.
bool haveRuntime(benchmark::State& state) {
    // The test runtime of this build unless the caller names another.
    ::setenv("NDI_RUNTIME_DIR_V6", QN_NDI_RUNTIME_DIR, 0);
    std::string error;
    if (getNdi(&error)) return true;
    state.SkipWithError(error.c_str());
    return false;
}

// The view points into bytes, so the vector must keep its storage: resizing it would leave
// view.data dangling, and a copied Picture would still point at the first one's bytes.
struct Picture {
    std::vector<std::uint8_t> bytes;
    FrameView view;
    explicit Picture(bool alpha) {
        bytes.assign(std::size_t(1920) * 1080 * (alpha ? 3 : 2), 0x80);
        view.format = alpha ? PixelFormat::UYVA : PixelFormat::UYVY;
        view.width = 1920;
        view.height = 1080;
        view.data = bytes.data();
        view.size = bytes.size();
        // Two bytes per pixel in both formats. With alpha, the third byte per pixel counted in the
        // size above is not part of the row: 1920 * 1080 * 2 bytes of UYVY come first and 1920 *
        // 1080 of alpha follow.
        view.stride = 1920 * 2;
    }
};

void BM_SendVideo1080(benchmark::State& state) {
    if (!haveRuntime(state)) return;
    const bool alpha = state.range(0) != 0;
    NdiOutput output({"Bench send", "", alpha});
    output.start(*findVideoMode("1080p50"));
    Picture picture(alpha);
    for (auto _ : state) output.sendVideo(picture.view);
    state.counters["dropped"] = double(output.status().framesDropped);
    state.SetLabel(alpha ? "UYVA" : "UYVY");
}
BENCHMARK(BM_SendVideo1080)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten seconds at 50 pictures a second, the sequence number in the first bytes.
void BM_RoundTrip1080p50(benchmark::State& state) {
    if (!haveRuntime(state)) return;
    NdiOutput output({"Bench round trip", "", false});
    output.start(*findVideoMode("1080p50"));
    NdiInput::Options options;
    // Has to match the name given to the output above, since this is how the input picks its
    // source.
    options.source = "Bench round trip";
    options.fastestColor = true;
    NdiInput input(options);

    constexpr int kPictures = 500;
    // Sized up front and indexed by sequence - 1. The send loop writes it and the callback reads
    // it, both under the lock.
    std::vector<Clock::time_point> sentAt(kPictures);
    std::mutex lock;
    std::vector<double> latencyMs;
    std::atomic<int> received{0};
    input.start(
        [&](const InputVideoFrame& frame) {
            std::uint32_t sequence = 0;
            std::memcpy(&sequence, frame.data, sizeof sequence);
            // Drops the pictures sent while waiting for a connection: their first four bytes are
            // still 0x80 each, which reads as 2155905152 and lies far above 500.
            if (sequence == 0 || sequence > std::uint32_t(kPictures)) return;
            const auto now = Clock::now();
            std::lock_guard guard(lock);
            latencyMs.push_back(std::chrono::duration<double, std::milli>(now - sentAt[sequence - 1]).count());
            ++received;
        },
        nullptr);
    Picture picture(false);
    // Until the receiver is connected, pictures carry no sequence.
    for (int i = 0; i < 500 && output.status().connections == 0; ++i) {
        output.sendVideo(picture.view);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::uint32_t i = 1; i <= std::uint32_t(kPictures); ++i) {
            // Each deadline is computed from start, not from the previous wake-up, so sending time
            // does not add up: picture 500 is due at 10 s however long the earlier sends took.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20) * i);
            std::memcpy(picture.bytes.data(), &i, sizeof i);
            {
                std::lock_guard guard(lock);
                // Stored before sendVideo(), because the callback may look the time up before that
                // call has returned.
                sentAt[i - 1] = Clock::now();
            }
            output.sendVideo(picture.view);
        }
        // Gives the last pictures half a second to arrive. The same 0.5 s is taken off again
        // below, so 500 pictures in 10 s count as 50 per second.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count() - 0.5;
        state.counters["framesPerSecond"] = received.load() / seconds;
    }
    // The callback refers to locals declared after input, which are destroyed before it, so the
    // input has to be stopped while they still exist.
    input.stop();
    std::lock_guard guard(lock);
    double sum = 0, worst = 0;
    for (double ms : latencyMs) {
        sum += ms;
        worst = std::max(worst, ms);
    }
    state.counters["received"] = double(received.load());
    state.counters["dropped"] = double(output.status().framesDropped);
    state.counters["latencyMeanMs"] = latencyMs.empty() ? 0 : sum / double(latencyMs.size());
    state.counters["latencyMaxMs"] = worst;
}
BENCHMARK(BM_RoundTrip1080p50)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
