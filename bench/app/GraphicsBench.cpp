// The graphics folder and the OGraf renderer route: a first scan and a
// rescan of 1000 manifests (goal: the rescan of unchanged ones under 10 ms),
// a folder far larger than any graphics folder (its first scan, and how long
// a lookup and a file open wait while another lookup walks it), a folder
// named in QN_GRAPHICS_BENCH_FOLDER, and
// GET /ograf/v1/renderers/main with keep-alive.

#include "ControlBench.h"
#include "lumoranative/GraphicsLibrary.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace lumoranative;
using namespace lumoranative::bench;
namespace fs = std::filesystem;

struct ManifestFolder {
    explicit ManifestFolder(int count) {
        std::string pattern = (fs::temp_directory_path() / "qn-graphics-bench-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        for (int i = 0; i < count; ++i) {
            const fs::path dir = path / ("group" + std::to_string(i % 20)) / ("g" + std::to_string(i));
            fs::create_directories(dir);
            std::ofstream(dir / "graphic.ograf.json")
                << R"({"$schema":"https://ograf.ebu.io/v1/specification/json-schemas/graphics/schema.json","id":"g)" << i
                << R"(","name":"Graphic )" << i << R"(","main":"./graphic.mjs"})";
        }
    }
    ~ManifestFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// A folder of `files` empty files in folders of 500, a branch 40 folders
// deep, and 20 graphics at the top.
struct BigFolder {
    explicit BigFolder(int files) {
        std::string pattern = (fs::temp_directory_path() / "qn-graphics-big-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
        for (int i = 0; i < files; ++i) {
            const fs::path dir = path / "assets" / ("f" + std::to_string(i / 500));
            if (i % 500 == 0) fs::create_directories(dir);
            std::ofstream(dir / ("a" + std::to_string(i) + ".png"));
        }
        fs::path deep = path / "deep";
        for (int level = 0; level < 40; ++level) deep /= "d" + std::to_string(level);
        fs::create_directories(deep);
        for (int i = 0; i < 20; ++i)
            std::ofstream(path / ("g" + std::to_string(i) + ".ograf.json"))
                << R"({"$schema":"ograf","id":"g)" << i << R"(","name":"G","main":"g.mjs"})";
        std::ofstream(path / "g.mjs") << "export default class extends HTMLElement {}";
    }
    ~BigFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void BM_GraphicsFirstScan300k(benchmark::State& state) {
    BigFolder folder(300000);
    GraphicsLibrary library;
    for (auto _ : state) {
        library.setFolder({});
        library.setFolder(folder.path);
        if (library.list().size() != 20) state.SkipWithError("not every graphic was found");
    }
}
BENCHMARK(BM_GraphicsFirstScan300k)->Iterations(3)->Unit(benchmark::kMillisecond);

// The first scan of the folder named by QN_GRAPHICS_BENCH_FOLDER (for
// instance "/"); skipped without it.
void BM_GraphicsFirstScanOfFolder(benchmark::State& state) {
    const char* named = std::getenv("QN_GRAPHICS_BENCH_FOLDER");
    if (!named || !*named) return state.SkipWithError("QN_GRAPHICS_BENCH_FOLDER names no folder");
    GraphicsLibrary library;
    std::size_t graphics = 0;
    for (auto _ : state) {
        library.setFolder({});
        library.setFolder(named);
        graphics = library.list().size();
    }
    state.counters["graphics"] = static_cast<double>(graphics);
}
BENCHMARK(BM_GraphicsFirstScanOfFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

// How long a lookup and a file open wait while another lookup walks a folder
// of 90,000 entries: the time is the lookup's, the counter the file open's.
void BM_GraphicsLookupDuringWalk90k(benchmark::State& state) {
    BigFolder folder(90000);
    GraphicsLibrary library;
    library.setFolder(folder.path);
    library.list();
    using Clock = std::chrono::steady_clock;
    double openMs = 0;
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1010)); // the next lookup walks again
        std::thread walker([&] { library.list(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        Clock::duration openTook{};
        bool opened = false;
        std::thread opener([&] {
            const auto start = Clock::now();
            opened = library.openFile("g.mjs").has_value();
            openTook = Clock::now() - start;
        });
        const auto start = Clock::now();
        const bool found = library.find("g7").has_value();
        const auto findTook = Clock::now() - start;
        opener.join();
        walker.join();
        if (!found || !opened) state.SkipWithError("the graphic or its file was not found");
        state.SetIterationTime(std::chrono::duration<double>(findTook).count());
        openMs += std::chrono::duration<double, std::milli>(openTook).count();
    }
    state.counters["openFileMs"] = openMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GraphicsLookupDuringWalk90k)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GraphicsFirstScan1000(benchmark::State& state) {
    ManifestFolder folder(1000);
    GraphicsLibrary library;
    for (auto _ : state) {
        library.setFolder({});
        library.setFolder(folder.path);
        if (library.list().size() != 1000) state.SkipWithError("not every graphic was found");
    }
}
BENCHMARK(BM_GraphicsFirstScan1000)->Unit(benchmark::kMillisecond);

void BM_GraphicsRescanUnchanged1000(benchmark::State& state) {
    ManifestFolder folder(1000);
    GraphicsLibrary library;
    library.setFolder(folder.path);
    library.list();
    for (auto _ : state) {
        // The throttle allows one scan a second.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1010));
        state.ResumeTiming();
        if (library.list().size() != 1000) state.SkipWithError("not every graphic was found");
    }
}
BENCHMARK(BM_GraphicsRescanUnchanged1000)->Iterations(5)->Unit(benchmark::kMillisecond);

// An idle channel with ten graphics on its page.
class GraphicsChannel final : public IdleChannel {
public:
    using IdleChannel::IdleChannel;
    std::optional<qn::web::Json> status() override { return qn::web::Json{{"running", true}}; }
    qn::web::Json graphicsState() override {
        qn::web::Json list = qn::web::Json::array();
        for (int i = 0; i < 10; ++i)
            list.pushBack(qn::web::Json{{"graphicInstanceId", "id" + std::to_string(i)}, {"graphicId", "g1"},
                                        {"layer", i % 3}, {"slot", nullptr}, {"currentStep", nullptr}, {"loaded", true}});
        return list;
    }
    bool pageReady() override { return true; }
};

void BM_OGrafRendererKeepAlive(benchmark::State& state) {
    ManifestFolder graphics(20);
    BenchApp<GraphicsChannel> bench(R"({"graphics":{"folder":")" + graphics.path.string() + R"("}})");
    if (!bench.ok) return state.SkipWithError("the application did not start");
    keepAliveGets(state, bench.app->controlPort(), "/ograf/v1/renderers/main");
}
BENCHMARK(BM_OGrafRendererKeepAlive)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
