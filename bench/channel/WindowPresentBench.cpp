// A 1080p surface presented into X windows of a private Xvfb (the Time
// column, manual time, in milliseconds). The render thread's share, per
// picture handed over: the window output at 1920x1080 and 640x360, and one
// tick with a 1080p window output and two 960x540 native views; pictures
// dropped while the presenter was busy are not timed, "dropped" counts them.
// The presenter's own work per picture, from the hand-over until
// the picture is put into the window (fit, convert and put; the kernel alone
// is BM_DisplayKernel in qn_capture_bench): BM_PresentToWindow.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/capture/WindowPresenter.h>
#include <qn/channel/WindowOutputX11.h>

#include "../../libs/capture/src/linux/XcbWindowPresenter.h"
#include "../../libs/capture/tests/PrivateDisplay.h"

namespace {

using namespace qn;
using Clock = std::chrono::steady_clock;

struct Scene {
    qn::test::PrivateDisplay display{"3840x2160x24"};
    std::shared_ptr<capture::GpuContext> gpu = capture::createCpuContext(4);
    std::unique_ptr<capture::FrameSurface> surface = capture::createFrameSurface(gpu, 1920, 1080, true);

    Scene() {
        std::vector<std::uint8_t> frame(1920u * 1080u * 4u);
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>((i * 37) & 0xff);
        for (std::size_t i = 3; i < frame.size(); i += 4) frame[i] = 255;
        surface->writePixels(frame.data(), 1920, 1080, 1920 * 4);
    }
    std::unique_ptr<channel::X11WindowOutput> window(int x, int y, int width, int height) {
        channel::WindowOutput::Options options;
        options.x = x;
        options.y = y;
        options.width = width;
        options.height = height;
        auto output = std::make_unique<channel::X11WindowOutput>(options, gpu);
        scanout::VideoMode mode;
        output->start(mode);
        return output;
    }
};

// Presents until a picture is shown (bounded); the time of that present.
template <typename Present>
double shownMs(Present&& present, std::int64_t& dropped) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        const auto begin = Clock::now();
        const bool shown = present();
        const auto end = Clock::now();
        if (shown) return std::chrono::duration<double>(end - begin).count();
        ++dropped;
    }
    return 0.0;
}

void BM_WindowPresent(benchmark::State& state) {
    Scene scene;
    if (!scene.display.ok()) {
        state.SkipWithError("no X display");
        return;
    }
    auto output = scene.window(0, 0, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    std::int64_t dropped = 0;
    for (auto _ : state)
        state.SetIterationTime(shownMs([&] { return output->present(*scene.surface, -1); }, dropped));
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_WindowPresent)->Args({1920, 1080})->Args({640, 360})->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PresentToWindow(benchmark::State& state) {
    Scene scene;
    if (!scene.display.ok()) {
        state.SkipWithError("no X display");
        return;
    }
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    auto window = scene.window(0, 0, width, height);
    auto presenter = capture::createWindowPresenter(scene.gpu, window->windowId());
    if (!presenter) {
        state.SkipWithError("no presenter");
        return;
    }
    presenter->setGeometry(width, height, 0, 0, width, height);
    for (auto _ : state) {
        const std::uint64_t before = capture::shownPictures(*presenter);
        const auto begin = Clock::now();
        // Taken once the presenter waits for it, then shown; waiting by sleeps
        // leaves the processor to the presenter, which yields to this thread.
        while (!presenter->present(*scene.surface, -1) && Clock::now() - begin < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        while (capture::shownPictures(*presenter) == before && Clock::now() - begin < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    }
}
BENCHMARK(BM_PresentToWindow)->Args({1920, 1080})->Args({640, 360})->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TickPresentations(benchmark::State& state) {
    Scene scene;
    if (!scene.display.ok()) {
        state.SkipWithError("no X display");
        return;
    }
    auto output = scene.window(0, 0, 1920, 1080);
    // The native views: presenters on windows of their own.
    auto programWindow = scene.window(1920, 0, 960, 540);
    auto previewWindow = scene.window(1920, 540, 960, 540);
    std::vector<std::shared_ptr<capture::WindowPresenter>> views;
    for (auto* w : {programWindow.get(), previewWindow.get()}) {
        auto view = capture::createWindowPresenter(scene.gpu, w->windowId());
        if (!view) {
            state.SkipWithError("no presenter");
            return;
        }
        view->setGeometry(960, 540, 0, 0, 960, 540);
        views.push_back(view);
    }
    std::int64_t dropped = 0;
    for (auto _ : state) {
        double seconds = shownMs([&] { return output->present(*scene.surface, -1); }, dropped);
        for (auto& view : views) seconds += shownMs([&] { return view->present(*scene.surface, -1); }, dropped);
        state.SetIterationTime(seconds);
    }
    state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_TickPresentations)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
