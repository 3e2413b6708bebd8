// Media layers on the render thread: the compose pass with 8 layers and 16
// masks at 1080p (picks and drawing), the longest wait of a placement report
// meanwhile, and memory across 1000 open/close cycles of one clip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <qn/capture/CpuContext.h>
#include <qn/capture/FrameSurface.h>
#include <qn/web/Json.h>

#include "qn/channel/MediaCache.h"
#include "qn/channel/MediaLayers.h"

namespace {

namespace fs = std::filesystem;
using qn::channel::MediaLayers;
using qn::web::Json;

class Folder {
public:
    Folder() {
        std::mt19937_64 random(std::random_device{}());
        path_ = fs::temp_directory_path() / ("qn-layers-bench-" + std::to_string(random()));
        fs::create_directories(path_);
        qn::channel::MediaCache::instance().setRoot(path_ / "cache");
        const std::string ffmpeg = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i ";
        ok_ = std::system((ffmpeg + "testsrc2=s=640x360:r=25:d=30 -c:v mpeg2video -q:v 4 '" +
                           (path_ / "clip.mpg").string() + "'")
                              .c_str()) == 0 &&
              std::system((ffmpeg + "color=c=white@0.5:s=1024x512,format=rgba -frames:v 1 '" +
                           (path_ / "sheet.png").string() + "'")
                              .c_str()) == 0;
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    bool ok() const { return ok_; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool ok_ = false;
};

std::string quadJson(double x, double y, double w, double h) {
    return Json(Json::Array{x, y, x + w, y, x + w, y + h, x, y + h}).dump();
}

// Eight clips over the page, each cut by a shape and by the sheet.
std::string report() {
    std::string text = "[{\"page\": true}";
    for (int i = 0; i < 8; ++i) {
        const double x = 40 + (i % 4) * 460, y = 60 + (i / 4) * 500;
        text += ",{\"key\":\"v" + std::to_string(i) + "\",\"quad\":" + quadJson(x, y, 420, 236) +
                ",\"width\":420,\"height\":236,\"radius\":12,\"masks\":[{\"shape\":true,\"quad\":" +
                quadJson(x + 10, y + 10, 400, 216) + "},{\"key\":\"sheet\",\"quad\":" + quadJson(x, y, 420, 236) +
                ",\"rect\":[0,0,0.5,1]}]}";
    }
    return text + "]";
}

struct Scene {
    std::shared_ptr<qn::capture::GpuContext> gpu = qn::capture::createCpuContext(std::thread::hardware_concurrency());
    std::unique_ptr<qn::capture::FrameSurface> target = qn::capture::createFrameSurface(gpu, 1920, 1080, true);
    std::unique_ptr<MediaLayers> layers;

    explicit Scene(const fs::path& folder) {
        layers = std::make_unique<MediaLayers>("bench", gpu, qn::scanout::VideoMode{}, folder);
        for (int i = 0; i < 8; ++i) {
            layers->command(Json{{"op", "open"}, {"key", "v" + std::to_string(i)}, {"file", "clip.mpg"},
                                 {"width", 420}, {"height", 236}}
                                .dump());
            layers->command(Json{{"op", "control"}, {"key", "v" + std::to_string(i)}, {"action", "play"}}.dump());
        }
        layers->command(
            Json{{"op", "open"}, {"key", "sheet"}, {"file", "sheet.png"}, {"mask", true}, {"width", 1024}, {"height", 512}}
                .dump());
        layers->place(report());
        // Until every layer has a picture.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!layers->compose(*target, 0) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

void BM_ComposePass8Layers16Masks1080p(benchmark::State& state) {
    Folder folder;
    if (!folder.ok()) {
        state.SkipWithError("ffmpeg could not make the clips");
        return;
    }
    Scene scene(folder.path());
    for (auto _ : state) {
        const bool drawn = scene.layers->compose(*scene.target, 0);
        if (!drawn) state.SkipWithError("nothing was composed");
        benchmark::DoNotOptimize(drawn);
    }
}
BENCHMARK(BM_ComposePass8Layers16Masks1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlacementWaitDuringPasses(benchmark::State& state) {
    Folder folder;
    if (!folder.ok()) {
        state.SkipWithError("ffmpeg could not make the clips");
        return;
    }
    Scene scene(folder.path());
    std::atomic<bool> done{false};
    // A render thread at 50 frames per second, as the channel's clock runs it.
    std::thread render([&] {
        auto tick = std::chrono::steady_clock::now();
        while (!done) {
            scene.layers->compose(*scene.target, 0);
            tick += std::chrono::milliseconds(20);
            std::this_thread::sleep_until(tick);
        }
    });
    const std::string text = report();
    double longestMs = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        scene.layers->place(text);
        longestMs = std::max(longestMs,
                             std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    done = true;
    render.join();
    state.counters["longestMs"] = longestMs;
}
BENCHMARK(BM_PlacementWaitDuringPasses)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void BM_OpenCloseCyclesMemory(benchmark::State& state) {
    Folder folder;
    if (!folder.ok()) {
        state.SkipWithError("ffmpeg could not make the clips");
        return;
    }
    auto gpu = qn::capture::createCpuContext(1);
    MediaLayers layers("bench", gpu, qn::scanout::VideoMode{}, folder.path());
    const std::string open = Json{{"op", "open"}, {"key", "v"}, {"file", "clip.mpg"}, {"width", 640}, {"height", 360}}.dump();
    const std::string close = Json{{"op", "close"}, {"key", "v"}}.dump();
    const std::string reset = Json{{"op", "reset"}}.dump();
    auto cycle = [&] {
        layers.command(open);
        layers.command(close);
        layers.command(reset); // a new input every time
    };
    for (int i = 0; i < 50; ++i) cycle();
    const long before = residentKiB();
    for (auto _ : state) cycle();
    const long after = residentKiB();
    state.counters["rssBeforeKiB"] = static_cast<double>(before);
    state.counters["rssAfterKiB"] = static_cast<double>(after);
    state.counters["growthPercent"] = before > 0 ? 100.0 * (after - before) / before : 0;
}
BENCHMARK(BM_OpenCloseCyclesMemory)->Iterations(1000)->Unit(benchmark::kMillisecond);

} // namespace
