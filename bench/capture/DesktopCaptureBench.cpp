// Capture-thread cost per frame (the Time column, grab and setCaptureTexture; /0: the grab alone)
// of a 1920x1080 display and of a 1280x720 window, and the CPU share of a
// capture thread running at 50 fps (the "cpu_share" counter, in cores). Runs
// on an X server of its own.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>

#include <qn/capture/CaptureTargets.h>
#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/capture/WindowCapture.h>

#include "CaptureXvfb.h"
#include "linux/XcbProperties.h"
#include "linux/XcbShmImage.h"

#include <xcb/composite.h>

namespace {

using namespace qn::capture;

// The window is another program's, as a capture target is: capture leaves
// the windows this process made alone.
struct Desktop {
    testing::XvfbServer server{"1920x1080x24"};
    x11::Connection conn;
    testing::TestWindow target;
    xcb_window_t window = 0;

    Desktop()
        : conn(server.display().c_str()),
          target(server.display(), {"--title", "Bench Window", "--size", "1280x720", "--pos", "100,100", "--color",
                                    "ff336699"}),
          window(target.id()) {
        ::setenv("DISPLAY", server.display().c_str(), 1);
    }
};

Desktop& desktop() {
    static Desktop d;
    return d;
}

std::shared_ptr<FrameSurface> surface() {
    static auto context = createCpuContext(4);
    return createFrameSurface(context, 1920, 1080, true);
}

// range(0) 0: the grab alone.
void grabAndPlace(benchmark::State& state, xcb_drawable_t drawable, int width, int height) {
    const bool place = state.range(0) != 0;
    xcb_connection_t* c = desktop().conn.get();
    auto target = surface();
    x11::ShmImage image(c);
    for (auto _ : state) {
        std::string error;
        if (!image.grab(drawable, 0, 0, width, height, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        CaptureTexture texture{image.data(), width, height, image.stride(), false};
        CaptureRegion region{0, 0, width, height, qn::scanout::FitMode::Fit, true};
        if (place) benchmark::DoNotOptimize(target->setCaptureTexture(texture, region));
    }
}

void BM_DisplayFrame1080(benchmark::State& state) {
    grabAndPlace(state, x11::rootOf(desktop().conn.get()), 1920, 1080);
}

void BM_WindowFrame720(benchmark::State& state) {
    xcb_connection_t* c = desktop().conn.get();
    xcb_composite_redirect_window(c, desktop().window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_composite_name_window_pixmap(c, desktop().window, pixmap);
    grabAndPlace(state, pixmap, 1280, 720);
    xcb_free_pixmap(c, pixmap);
    xcb_composite_unredirect_window(c, desktop().window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The whole capture thread at 50 fps for a second per iteration.
void runningShare(benchmark::State& state, bool display) {
    desktop();
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        auto target = surface();
        std::unique_ptr<WindowCapture> capture;
        if (display) {
            qn::scanout::DisplayCaptureSettings settings;
            settings.fps = 50;
            capture = createDisplayCapture(nullptr, target, settings);
        } else {
            qn::scanout::WindowCaptureSettings settings;
            settings.title = "Bench Window";
            settings.fps = 50;
            capture = createWindowCapture(nullptr, target, settings);
        }
        for (int i = 0; i < 500 && capture && !capture->isCapturing(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!capture || !capture->isCapturing()) {
            state.SkipWithError("capture did not start");
            return;
        }
        const double cpu0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        cpu += processCpuSeconds() - cpu0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["cpu_share"] = wall > 0 ? cpu / wall : 0;
}

void BM_DisplayThreadAt50(benchmark::State& state) {
    runningShare(state, true);
}
void BM_WindowThreadAt50(benchmark::State& state) {
    runningShare(state, false);
}

} // namespace

BENCHMARK(BM_DisplayFrame1080)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(0);
BENCHMARK(BM_WindowFrame720)->Unit(benchmark::kMillisecond)->Arg(1)->Arg(0);
BENCHMARK(BM_DisplayThreadAt50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_WindowThreadAt50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
