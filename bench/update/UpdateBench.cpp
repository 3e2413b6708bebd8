// Software update: a 256 MiB setup downloaded over loopback (MB/s, resident
// memory growth), its signature verified, and a 50 MB feed parsed.

#include "qn/update/UpdateHttp.h"
#include "qn/update/Updater.h"

#include "UpdateTestSupport.h"

#include <qn/test/TempFolder.h>

#include <benchmark/benchmark.h>

#include <fstream>

namespace {

using namespace qn::update;
using namespace qn::update::test;

// Cuts off the six characters of the label; stol then skips the blanks and stops before the unit.
// Returns 0 when no such line exists.
long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_Download256MiB(benchmark::State& state) {
    qn::test::TempFolder folder("qn-update-bench");
    const UpdateHost host(folder.path() / "host");
    const fs::path target = folder.path() / "Setup_1.exe";
    constexpr std::uint64_t size = 256ull << 20;
    // Keeps the largest growth of the iterations. It starts at 0, so a run in which memory shrinks
    // counts as none.
    long growthKb = 0;
    for (auto _ : state) {
        const long before = residentKb();
        std::string error;
        if (!downloadFile(host.url("/stream?bytes=" + std::to_string(size)), target, {}, &error))
            state.SkipWithError(error.c_str());
        // Read once downloadFile() has returned, so it shows what stays resident and not the peak
        // in between.
        growthKb = std::max(growthKb, residentKb() - before);
        // Each iteration then downloads to a path where no file exists.
        fs::remove(target);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["rss_growth_kB"] = static_cast<double>(growthKb);
}
BENCHMARK(BM_Download256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Content, file and signature are made once outside the loop, so only the verification is timed.
void BM_VerifySignature256MiB(benchmark::State& state) {
    qn::test::TempFolder folder("qn-update-bench");
    const TestSigning signing;
    const std::string content(256u << 20, 'x');
    const fs::path file = folder.path() / "Setup_1.exe";
    writeFile(file, content);
    fs::path signature = file;
    // += extends the file name without a separator, giving Setup_1.exe.p7s. verifySignature()
    // receives only the setup's path, so the signature has to lie beside it under this name.
    signature += ".p7s";
    writeFile(signature, signing.sign(content));
    const std::string pem = signing.caPem();
    for (auto _ : state) {
        std::string signer, error;
        if (!verifySignature(file, pem, &signer, &error)) state.SkipWithError(error.c_str());
    }
}
BENCHMARK(BM_VerifySignature256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseFeed50MB(benchmark::State& state) {
    std::string feed = "<Products>";
    int i = 0;
    // Fills the feed with entries of another product until it holds at least 50,000,000 bytes. The
    // escaped ampersand in each puts entity handling into the measurement.
    while (feed.size() < 50'000'000)
        feed += "<Product ProductId=\"Other\" Version=\"1." + std::to_string(i++) +
                "\" Type=\"standard\" Url=\"https://h/x.exe\" ChangelogUrl=\"https://h/log?a=1&amp;b=2\" />\n";
    // The wanted product comes last, so the parser has to pass all the others before it finds the
    // match.
    feed += "<Product ProductId=\"LumoraNative\" Version=\"27.0\" Url=\"https://h/s.exe\" /></Products>";
    for (auto _ : state) benchmark::DoNotOptimize(parseUpdateFeed(feed, "LumoraNative", "26.11.4"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_ParseFeed50MB)->Unit(benchmark::kMillisecond);

} // namespace
