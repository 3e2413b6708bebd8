// The layout listing of a folder of 10,000 files with 200 XAML layouts: the
// runtime page polls it with the file list every second. The walk costs about
// what "find -printf %T@ %s" costs for the same tree (one stat per file).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "qn/channel/LayoutListing.h"

namespace {

namespace fs = std::filesystem;

class Folder {
public:
    Folder() {
        std::mt19937_64 random(std::random_device{}());
        root_ = fs::temp_directory_path() / ("qn-listing-bench-" + std::to_string(random()));
        // 50 subfolders of 200 files; every 50th file a XAML layout (with
        // an XML declaration and a comment before its root element).
        for (int d = 0; d < 50; ++d) {
            const fs::path sub = root_ / ("folder" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 200; ++f) {
                const int n = d * 200 + f;
                if (n % 50 == 0) {
                    std::ofstream(sub / ("layout" + std::to_string(n) + ".xaml"))
                        << "<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<Canvas Width=\"1920\"/>\n";
                } else {
                    std::ofstream(sub / ("file" + std::to_string(n) + (n % 3 ? ".png" : ".html"))) << n;
                }
            }
        }
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

void BM_LayoutListing(benchmark::State& state) {
    Folder folder;
    qn::channel::ChannelConfig config;
    config.source = "lumora";
    config.lumora.folder = folder.root().string();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto entries = qn::channel::listLayoutFolder(folder.root(), true);
        const std::string text =
            qn::channel::layoutListingJson(folder.root(), config, entries, true, qn::web::Json::object()).dump(-1);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["answerBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LayoutListing)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The walk alone (stamps, XAML heads, sorting), without the answer.
void BM_LayoutFolderWalk(benchmark::State& state) {
    Folder folder;
    for (auto _ : state) {
        const auto entries = qn::channel::listLayoutFolder(folder.root(), true);
        benchmark::DoNotOptimize(entries.data());
    }
}
BENCHMARK(BM_LayoutFolderWalk)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
