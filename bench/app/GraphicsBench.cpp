// The graphics folder and the OGraf renderer route: a first scan and a
// rescan of 1000 manifests (goal: the rescan of unchanged ones under 10 ms),
// and GET /ograf/v1/renderers/main with keep-alive.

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
