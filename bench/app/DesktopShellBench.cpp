// The desktop shell on an X server of its own (Xvfb, openbox):
// - NativeViewsPresent: the render thread's cost per tick of the two native
//   views (program and preview, 960x540 each) showing a 1920x1080 picture;
//   goal: at most 5 ms a tick (a quarter of a 50 Hz tick) on a pool of 8 (Arg 8).
// - ControlWindowMapped: from the first show to the control window's X
//   window found (the views can attach), with the engine's memory (the sum
//   of its processes' resident sizes) as "engineMiB"; goal: under 3 s.

#include <benchmark/benchmark.h>

#include "lumoranative/ControlWindow.h"
#include "lumoranative/NativeViews.h"

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/test/TempFolder.h>
#include <qn/web/HttpServer.h>

#include "PrivateDisplay.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>

namespace {

using namespace lumoranative;

qn::test::PrivateDisplay& display() {
    static qn::test::PrivateDisplay x("1920x1080x24");
    static const bool wm = [] {
        if (!x.ok()) return false;
        x.startHelper({"openbox"});
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        return true;
    }();
    (void)wm;
    return x;
}

QGuiApplication& gui() {
    display();
    static int argc = 1;
    static char name[] = "bench";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "xcb");
    static QGuiApplication app(argc, argv);
    return app;
}

std::uint32_t parentWindow() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr); // kept for the run
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t w = xcb_generate_id(c);
    const std::uint32_t values[] = {0x00ffffffu, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1920, 1080, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return w;
}

void NativeViewsPresent(benchmark::State& state) {
    if (!display().ok()) {
        state.SkipWithError("no X display");
        return;
    }
    auto gpu = qn::capture::createCpuContext(static_cast<unsigned>(state.range(0)));
    PresenterMap published;
    NativeViews views(gpu, [&](const PresenterMap& m) { published = m; });
    views.setParent(parentWindow());
    NativeViewRect program{true, 960, 540, 0, 0, 0, 100, 960, 540};
    NativeViewRect preview{true, 960, 540, 0, 0, 960, 100, 960, 540};
    views.applyViews({{"program", program}, {"preview", preview}});
    std::string error;
    auto surface = qn::capture::createFrameSurface(gpu, 1920, 1080, false, &error);
    std::vector<std::uint8_t> px(1920 * 1080 * 4);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 31 / 7);
    for (std::size_t i = 3; i < px.size(); i += 4) px[i] = 255;
    surface->writePixels(px.data(), 1920, 1080, 1920 * 4);
    int shown = 0;
    for (auto _ : state) {
        for (const auto& [name, presenter] : published)
            if (presenter->isVisible() && presenter->present(*surface, -1)) ++shown;
        // The next tick of 50 Hz: the display has time for the last picture.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
    state.counters["shown"] = benchmark::Counter(shown, benchmark::Counter::kAvgIterations);
}
BENCHMARK(NativeViewsPresent)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

double groupMiB(pid_t group) {
    double kib = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (getpgid(std::stoi(name)) != group) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) kib += std::atof(line.c_str() + 6);
    }
    return kib / 1024.0;
}

void ControlWindowMapped(benchmark::State& state) {
    if (!display().ok() || access("/usr/bin/chromium", X_OK) != 0) {
        state.SkipWithError("no X display or chromium");
        return;
    }
    gui();
    qn::web::HttpServer server;
    server.setFallback([](const qn::web::HttpRequest&) -> std::optional<qn::web::HttpResponse> {
        qn::web::HttpResponse r;
        r.contentType = "text/html";
        r.body = "<!doctype html><title>Bench</title><body style='background:#6a196f'>";
        return r;
    });
    const auto port = server.findFreePort("127.0.0.1", static_cast<std::uint16_t>(30000 + getpid() % 20000), 200,
                                          [](std::uint16_t) { return false; });
    if (!port || !server.listen("127.0.0.1", *port)) {
        state.SkipWithError("no port");
        return;
    }
    double mib = 0;
    for (auto _ : state) {
        qn::test::TempFolder profile;
        cefhost::ControlWindow::Engine engine;
        engine.profile = profile.path();
        engine.switches = {"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--disable-component-update"};
        std::uint32_t handle = 0;
        auto window = std::make_shared<cefhost::ControlWindow>(
            "http://127.0.0.1:" + std::to_string(*port) + "/", ControlWindowConfig{}, [] {},
            [](const ControlWindowConfig&) {}, engine);
        window->setViewCallbacks([&](void* h) { handle = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(h)); },
                                 [](bool) {}, [] {});
        window->show();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!handle && std::chrono::steady_clock::now() < deadline)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.PauseTiming();
        const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < settle) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream cmd(entry.path() / "cmdline");
            std::string text((std::istreambuf_iterator<char>(cmd)), {});
            if (text.find("--remote-debugging-pipe") != std::string::npos &&
                text.find(profile.path().string()) != std::string::npos) {
                const pid_t pid = std::stoi(entry.path().filename());
                if (getpgid(pid) == pid) mib = groupMiB(pid);
            }
        }
        window->close();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end && window->isOpen())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        window.reset();
        state.ResumeTiming();
        if (!handle) state.SkipWithError("the control window did not come");
    }
    state.counters["engineMiB"] = mib;
}
BENCHMARK(ControlWindowMapped)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
