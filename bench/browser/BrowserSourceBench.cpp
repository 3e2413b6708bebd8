// One page's pictures on both ways out of the engine, side by side: the
// screencast under begin-frame control and a screenshot per begin frame.
// Each run ticks a page for 10 s like a channel (a begin frame every 20 ms,
// or as fast as the engine answers) and reports pictures a second, ticks
// without a new picture, the CPU cores of the engine's processes (and of
// the whole tree, with our decoding), begin-frame-to-picture latency, the
// engine's time to answer a begin frame and the pictures dropped unpainted.
#include "qn/browser/BrowserSource.h"
#include "qn/browser/Engine.h"
#include "qn/browser/UiThread.h"
#include "qn/web/Log.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

namespace {

using namespace qn::browser;
using Clock = std::chrono::steady_clock;

// The project's bench page: a translucent bar with a shadow, a name and a
// running ticker.
const char* benchPage = R"(<html><head><style>
html,body{margin:0;background:transparent;overflow:hidden;font-family:sans-serif}
#bar{position:absolute;left:5%;right:5%;bottom:8%;height:18%;border-radius:12px;
 background:linear-gradient(90deg,rgba(10,40,120,.92),rgba(20,90,200,.75));box-shadow:0 6px 24px rgba(0,0,0,.5)}
#name{position:absolute;left:3%;top:12%;font-size:5vh;font-weight:bold;color:#fff}
#role{position:absolute;left:3%;top:52%;font-size:3vh;color:#cde}
#ticker{position:absolute;left:0;bottom:2%;white-space:nowrap;font-size:2.4vh;color:#ffd}
</style></head><body><div id=bar><div id=name>Jane Example</div><div id=role>Correspondent, Somewhere</div>
<div id=ticker>Markets up 2% &middot; Weather: sunny spells, 21&deg;C &middot; Next: the evening news at eight</div></div>
<script>var t=document.getElementById('ticker');
function step(ts){t.style.transform='translateX('+(window.innerWidth-(ts*0.2)%(window.innerWidth*2))+'px)';requestAnimationFrame(step);}
requestAnimationFrame(step);</script></body></html>)";

// A plain lower third: an opaque bar that slides, with a running number.
const char* plainLowerThird = R"(<html><body style="margin:0;background:transparent;font-family:sans-serif">
<div id="bar" style="position:absolute;left:0;bottom:9%;width:62%;height:11%;
 background:linear-gradient(90deg,#0a3d91,#1f7ae0);color:#fff;font-size:5vh;line-height:11vh;padding-left:2%">
 Channel benchmark <span id="t"></span></div>
<script>
function step(t) {
  document.getElementById('bar').style.left = (Math.sin(t / 700) * 10 + 10) + '%';
  document.getElementById('t').textContent = Math.floor(t);
  requestAnimationFrame(step);
}
requestAnimationFrame(step);
</script></body></html>)";

std::string dataUrl(const std::string& html) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "data:text/html;charset=utf-8,";
    for (unsigned char c : html) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Notes when each picture of which begin frame reached the target.
class TimingTarget : public PaintTarget {
public:
    bool writePixels(const std::uint8_t*, int, int, std::size_t) override {
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        if (source_ != nullptr) {
            painted_.emplace_back(source_->paintStats().paintedFrameTimeNs, now);
        }
        return true;
    }
    void watch(BrowserSource* source) {
        std::lock_guard lock(mutex_);
        source_ = source;
        painted_.clear();
    }
    std::vector<std::pair<std::int64_t, Clock::time_point>> painted() {
        std::lock_guard lock(mutex_);
        return painted_;
    }

private:
    std::mutex mutex_;
    BrowserSource* source_ = nullptr;
    std::vector<std::pair<std::int64_t, Clock::time_point>> painted_;
};

struct Cpu {
    double engine = 0; // the processes below this one
    double all = 0;    // and this one
};

// CPU seconds of this process and every process below it (the engine, its
// GPU, renderer and utility processes).
Cpu treeCpuSeconds() {
    const double tick = double(sysconf(_SC_CLK_TCK));
    std::multimap<int, int> children;
    std::map<int, double> cpu;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        long ppid = 0, skip = 0;
        unsigned long long utime = 0, stime = 0;
        fields >> state >> ppid;
        for (int i = 0; i < 9; ++i) {
            fields >> skip;
        }
        fields >> utime >> stime;
        int pid = std::stoi(name);
        children.emplace(int(ppid), pid);
        cpu[pid] = double(utime + stime) / tick;
    }
    Cpu total;
    std::vector<int> todo{int(getpid())};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        total.all += cpu[pid];
        if (pid != int(getpid())) {
            total.engine += cpu[pid];
        }
        auto range = children.equal_range(pid);
        for (auto it = range.first; it != range.second; ++it) {
            todo.push_back(it->second);
        }
    }
    return total;
}

void runUi(Clock::time_point until) {
    while (Clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        runUi(Clock::now() + std::chrono::milliseconds(2));
    }
    return true;
}

void setUpEngine(EngineOptions::Pictures pictures) {
    initUiLoop();
    qn::setLogLevel(qn::LogLevel::warn);
    EngineOptions options;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto helper = self.parent_path().parent_path() / "subprocess" / "LumoraNativeHelper";
    options.helper = std::filesystem::exists(helper) ? helper : "/usr/lib/chromium/chromium-headless-shell";
    options.pictures = pictures;
    setEngineOptions(options);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, std::size_t(p * double(v.size() - 1) + 0.5))];
}

// Arguments: path (0 screencast, 1 screenshots), width, height, page (0 the
// plain lower third, 1 the bench page), pace (50: a begin frame every 20 ms;
// 0: the next one as soon as the last is answered).
void BM_PagePictures(benchmark::State& state) {
    const auto pictures = state.range(0) == 0 ? EngineOptions::Pictures::screencast : EngineOptions::Pictures::screenshots;
    const bool paced = state.range(4) != 0;
    setUpEngine(pictures);
    state.SetLabel(fmt::format("{} {} {}", pictures == EngineOptions::Pictures::screencast ? "screencast" : "screenshots",
                               state.range(3) == 0 ? "lower-third" : "bench-page", paced ? "paced-50" : "unpaced"));
    BrowserSource::Settings settings;
    settings.id = "bench";
    settings.width = int(state.range(1));
    settings.height = int(state.range(2));
    settings.frameRate = 50;
    auto target = std::make_shared<TimingTarget>();
    auto source = std::make_shared<BrowserSource>(settings, target, nullptr);
    source->create(dataUrl(state.range(3) == 0 ? plainLowerThird : benchPage));
    if (!runUntil([&] { return source->status().alive; }, 20000)) {
        state.SkipWithError("the browser did not start");
        return;
    }
    const auto period = std::chrono::milliseconds(20);
    std::mutex sentMutex;
    std::unordered_map<std::int64_t, Clock::time_point> sentAt; // by frame time
    // As the source reports it: whole microseconds.
    auto frameNs = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() * 1000;
    };
    // Ticks for `seconds`: paced on a 20 ms grid, or the next as soon as the
    // last is answered (its frame time still 20 ms on).
    auto tick = [&](double seconds) {
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        auto next = Clock::now();
        std::int64_t ticks = 0;
        while (Clock::now() < end) {
            if (paced) {
                runUi(next);
            } else {
                runUntil([&] { auto s = source->paintStats(); return s.answered >= s.beginFrames; }, 5000);
            }
            {
                std::lock_guard lock(sentMutex);
                sentAt[frameNs(next)] = Clock::now();
            }
            const auto s = source->paintStats();
            source->sendBeginFrame(next);
            if (!paced) {
                // Sent once the UI loop has run the post.
                runUntil([&] { return source->paintStats().beginFrames > s.beginFrames; }, 1000);
            }
            ++ticks;
            next += period;
        }
        return ticks;
    };
    tick(2.0); // the page loads and settles
    runUi(Clock::now() + std::chrono::milliseconds(200));

    target->watch(source.get());
    const auto start = source->paintStats();
    const Cpu cpuStart = treeCpuSeconds();
    const auto wallStart = Clock::now();
    std::int64_t ticks = 0;
    for (auto _ : state) {
        ticks = tick(10.0);
    }
    runUi(Clock::now() + std::chrono::milliseconds(200)); // the last pictures land
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const Cpu cpuEnd = treeCpuSeconds();
    const auto end = source->paintStats();
    const auto painted = target->painted();
    target->watch(nullptr);

    std::vector<double> latencyMs;
    {
        std::lock_guard lock(sentMutex);
        for (const auto& [frame, at] : painted) {
            auto it = sentAt.find(frame);
            if (it != sentAt.end()) {
                latencyMs.push_back(std::chrono::duration<double, std::milli>(at - it->second).count());
            }
        }
    }
    const double frames = double(end.frames - start.frames);
    state.counters["pictures_per_s"] = frames / wall;
    state.counters["ticks"] = double(ticks);
    state.counters["without_picture_pct"] = ticks > 0 ? 100.0 * (double(ticks) - frames) / double(ticks) : 0.0;
    state.counters["skipped"] = double(end.skipped - start.skipped);
    state.counters["sent"] = double(end.beginFrames - start.beginFrames);
    state.counters["repeated"] = double(end.repeated - start.repeated);
    state.counters["engine_cores"] = (cpuEnd.engine - cpuStart.engine) / wall;
    state.counters["all_cores"] = (cpuEnd.all - cpuStart.all) / wall;
    state.counters["latency_p50_ms"] = percentile(latencyMs, 0.5);
    state.counters["latency_p95_ms"] = percentile(latencyMs, 0.95);
    state.counters["decode_ms"] = frames > 0 ? double(end.decodeNs - start.decodeNs) / 1e6 / frames : 0.0;
    state.counters["from_screencast"] = double(end.fromScreencast - start.fromScreencast);
    // Where the rest goes: the engine's answer to each begin frame, and
    // pictures a newer one replaced before they could be painted.
    const double answered = double(end.answered - start.answered);
    state.counters["begin_frame_ms"] = answered > 0 ? double(end.protocolNs - start.protocolNs) / 1e6 / answered : 0.0;
    state.counters["dropped"] = double(end.dropped - start.dropped);
    state.counters["hold_ticks"] = double(end.holdTicks);

    source->close();
    runUntil([&] { return !source->status().alive; }, 10000);
}

void pagePictureArgs(benchmark::internal::Benchmark* b) {
    for (int page : {0, 1}) {
        for (auto [w, h] : {std::pair{1920, 1080}, std::pair{1280, 720}}) {
            for (int path : {0, 1}) {
                b->Args({path, w, h, page, 50});
            }
        }
    }
    // The ceiling: as fast as the engine answers.
    for (int path : {0, 1}) {
        b->Args({path, 1920, 1080, 0, 0});
    }
}

BENCHMARK(BM_PagePictures)->Apply(pagePictureArgs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
