/*
 * Waits for 100 frames on a 50 fps clock and notes after each wait how late the thread woke. The
 * sorted values give the median, 99th percentile and maximum in microseconds, next to the sum of
 * what the waits returned.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "qn/scanout/FrameClock.h"

namespace {

// Wake-up lateness of the real clock at 50 fps over two seconds.
void BM_FrameClockLateness50(benchmark::State& state) {
    std::vector<double> lateUs;
    for (auto _ : state) {
        qn::scanout::FrameClock clock(50, 1);
        // Emptied per iteration, so the percentiles describe the last one.
        lateUs.clear();
        std::int64_t skipped = 0;
        for (int i = 0; i < 100; ++i) {
            skipped += clock.waitNextFrame();
            lateUs.push_back(std::chrono::duration<double, std::micro>(clock.lateness()).count());
        }
        state.counters["skipped"] = static_cast<double>(skipped);
    }
    std::sort(lateUs.begin(), lateUs.end());
    state.counters["late_p50_us"] = lateUs[lateUs.size() / 2];
    state.counters["late_p99_us"] = lateUs[lateUs.size() * 99 / 100];
    state.counters["late_max_us"] = lateUs.back();
}
BENCHMARK(BM_FrameClockLateness50)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
