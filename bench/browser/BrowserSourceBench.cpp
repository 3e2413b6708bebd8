// One page's frame path: begin frame, screenshot, decode, premultiply, paint.
#include "qn/browser/BrowserSource.h"
#include "qn/browser/Engine.h"
#include "qn/browser/UiThread.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

using namespace qn::browser;
using Clock = std::chrono::steady_clock;

// A lower third: a translucent bar with a name and a running ticker.
const char* lowerThird = R"(<html><head><style>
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

class NullTarget : public PaintTarget {
public:
    bool writePixels(const std::uint8_t*, int, int, std::size_t) override { return true; }
};

// CPU seconds of this process and every process below it (the engine,
// its GPU, renderer and utility processes).
double treeCpuSeconds() {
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
    double total = 0;
    std::vector<int> todo{int(getpid())};
    while (!todo.empty()) {
        int pid = todo.back();
        todo.pop_back();
        total += cpu[pid];
        auto range = children.equal_range(pid);
        for (auto it = range.first; it != range.second; ++it) {
            todo.push_back(it->second);
        }
    }
    return total;
}

bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::yield();
    }
    return true;
}

void setUpEngine() {
    initUiLoop();
    EngineOptions options;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto helper = self.parent_path().parent_path() / "subprocess" / "LumoraNativeHelper";
    options.helper = std::filesystem::exists(helper) ? helper : "/usr/lib/chromium/chromium-headless-shell";
    setEngineOptions(options);
}

void BM_LowerThirdFrame(benchmark::State& state) {
    setUpEngine();
    BrowserSource::Settings settings;
    settings.id = "bench";
    settings.width = int(state.range(0));
    settings.height = int(state.range(1));
    settings.frameRate = 50;
    auto source = std::make_shared<BrowserSource>(settings, std::make_shared<NullTarget>(), nullptr);
    source->create(dataUrl(lowerThird));
    if (!runUntil([&] { return source->status().alive; }, 20000)) {
        state.SkipWithError("the browser did not start");
        return;
    }
    auto tick = Clock::now();
    const auto period = std::chrono::milliseconds(20);
    auto frame = [&] {
        std::int64_t before = source->paintStats().answered;
        tick += period;
        source->sendBeginFrame(tick);
        return runUntil([&] { return source->paintStats().answered > before; }, 5000);
    };
    // Let the page load and settle before measuring.
    for (int i = 0; i < 30; ++i) {
        frame();
    }
    runUntil([&] { auto s = source->paintStats(); return s.frames + s.dropped >= s.pictures; }, 5000);
    const auto start = source->paintStats();
    const double cpuStart = treeCpuSeconds();
    const auto wallStart = Clock::now();
    for (auto _ : state) {
        if (!frame()) {
            state.SkipWithError("a begin frame was not answered");
            break;
        }
    }
    // The last picture is still being painted: wait for it.
    const auto pictures = source->paintStats().pictures;
    runUntil([&] { auto s = source->paintStats(); return s.frames + s.dropped >= pictures; }, 5000);
    const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
    const double cpu = treeCpuSeconds() - cpuStart;
    const auto end = source->paintStats();
    const double n = double(end.answered - start.answered);
    const double painted = double(end.frames - start.frames);
    if (n > 0 && painted > 0) {
        state.counters["fps"] = painted / wall;
        state.counters["protocol_ms"] = double(end.protocolNs - start.protocolNs) / 1e6 / n;
        state.counters["decode_ms"] = double(end.decodeNs - start.decodeNs) / 1e6 / painted;
        state.counters["premultiply_ms"] = double(end.premultiplyNs - start.premultiplyNs) / 1e6 / painted;
        state.counters["dropped"] = double(end.dropped - start.dropped) / n;
        state.counters["unchanged"] = double((end.answered - end.pictures) - (start.answered - start.pictures)) / n;
        state.counters["cpu_s_per_frame"] = cpu / n;
    }
    source->close();
    runUntil([&] { return !source->status().alive; }, 10000);
}

BENCHMARK(BM_LowerThirdFrame)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
