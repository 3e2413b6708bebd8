// The media cache's work: a HAP copy of a 1080p25 ProRes clip (frames per
// second, goal at least 25), a mask sheet of 250 frames at 1080p (goal under
// 20 s), a scan of a 20000-entry tree with 200 HTML files (goal under
// 0.5 s) and a lookup of a ready HAP copy (goal under 100 us).
#include <benchmark/benchmark.h>

#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>

#include "../../libs/channel/src/MediaCacheParts.h"
#include "qn/channel/MediaCache.h"

namespace {

namespace fs = std::filesystem;
using qn::channel::MediaCache;

class TempDir {
public:
    TempDir() {
        std::mt19937_64 random(std::random_device{}());
        path_ = fs::temp_directory_path() / ("qn-cache-bench-" + std::to_string(random()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A 1080p25 clip of moving test pictures.
bool makeClip(const fs::path& out, const std::string& codec, double seconds) {
    const std::string command = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=25:d=" +
                                std::to_string(seconds) + " " + codec + " '" + out.string() + "'";
    return std::system(command.c_str()) == 0;
}

// Runs one job to its end and gives its seconds.
class JobClock {
public:
    MediaCache::Options options() {
        MediaCache::Options o;
        o.afterJob = [this](const std::string&) {
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        };
        return o;
    }
    double wait(std::chrono::steady_clock::time_point start) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(5), [&] { return done_; });
        done_ = false;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

// The clip made, or the benchmark skipped when ffmpeg cannot make it.
bool clipOrSkip(benchmark::State& state, const fs::path& clip, const std::string& codec, double seconds) {
    if (makeClip(clip, codec, seconds)) return true;
    state.SkipWithError("ffmpeg could not make the clip");
    return false;
}

// A cache of its own under `temp`, emptied, its jobs timed by `clock`.
struct FreshCache {
    FreshCache(JobClock& clock, const fs::path& temp) : cache(clock.options()) {
        cache.setRoot(temp / "cache");
        cache.clear("");
    }
    MediaCache cache;
};

void BM_HapCopyOfProRes1080p25(benchmark::State& state) {
    TempDir temp;
    const fs::path clip = temp.path() / "clip.mov";
    if (!clipOrSkip(state, clip, "-c:v prores -profile:v 2", 4)) return;
    for (auto _ : state) {
        JobClock clock;
        FreshCache fresh(clock, temp.path());
        const auto start = std::chrono::steady_clock::now();
        fresh.cache.hapCopy(clip);
        const double seconds = clock.wait(start);
        state.SetIterationTime(seconds);
        state.counters["fps"] = 100.0 / seconds;
        if (!fresh.cache.hapCopy(clip)) state.SkipWithError("no copy was made");
    }
}
BENCHMARK(BM_HapCopyOfProRes1080p25)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_MaskSheetOf250Frames1080p(benchmark::State& state) {
    TempDir temp;
    const fs::path clip = temp.path() / "clip.mov";
    if (!clipOrSkip(state, clip, "-c:v prores -profile:v 0", 10)) return;
    for (auto _ : state) {
        JobClock clock;
        FreshCache fresh(clock, temp.path());
        const auto start = std::chrono::steady_clock::now();
        fresh.cache.maskInfo(clip, "luma");
        state.SetIterationTime(clock.wait(start));
        if (fresh.cache.maskInfo(clip, "luma").state != "ready") state.SkipWithError("no sheet was made");
    }
}
BENCHMARK(BM_MaskSheetOf250Frames1080p)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ScanOf20000Entries(benchmark::State& state) {
    TempDir temp;
    // 100 folders of 200 entries; 200 HTML files among them, each naming a
    // clip, a mask, a stream and a page.
    for (int d = 0; d < 100; ++d) {
        const fs::path sub = temp.path() / ("folder" + std::to_string(d));
        fs::create_directories(sub);
        for (int f = 0; f < 198; ++f) {
            if (f < 2)
                std::ofstream(sub / ("layout" + std::to_string(f) + ".html"))
                    << "<html><body><lu-video src=\"clip" << f << ".mov\"></lu-video><div data-mask=\"mask.mov\">"
                    << "<lu-stream src=\"srt://host:" << 9000 + f << "\"><iframe src=\"https://example.org/" << d
                    << "\">" << std::string(20000, ' ') << "</body></html>";
            else
                std::ofstream(sub / ("picture" + std::to_string(f) + ".png")) << f;
        }
        std::ofstream(sub / "clip0.mov") << "clip";
    }
    std::size_t files = 0;
    for (auto _ : state) {
        const auto scan = qn::channel::mediacache::scanLayouts(temp.path());
        files = scan.media.get("files").size();
        benchmark::DoNotOptimize(files);
    }
    state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_ScanOf20000Entries)->Unit(benchmark::kMillisecond);

void BM_HapCopyLookupOfAReadyEntry(benchmark::State& state) {
    TempDir temp;
    MediaCache cache;
    cache.setRoot(temp.path() / "cache");
    const fs::path clip = temp.path() / "clips" / "clip.mov";
    fs::create_directories(clip.parent_path());
    std::ofstream(clip) << "clip";
    const fs::path entry = temp.path() / "cache" / cache.hapKey(clip);
    fs::create_directories(entry);
    std::ofstream(entry / "info.json") << R"({"source": "clip.mov", "codec": "prores", "frames": 250, "fps": 25})";
    std::ofstream(entry / "clip.mov") << "copy";
    for (auto _ : state) {
        auto copy = cache.hapCopy(clip);
        if (!copy) state.SkipWithError("the entry is not found");
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_HapCopyLookupOfAReadyEntry)->Unit(benchmark::kMicrosecond);

} // namespace
