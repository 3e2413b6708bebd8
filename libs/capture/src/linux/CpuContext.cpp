#include "CpuContext.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <qn/capture/CpuContext.h>
#include <qn/web/Log.h>

namespace qn::capture {

namespace {

// Enough threads to pack a 1080p frame well within a tick, few enough to
// leave cores to the browser engine and the encoders.
constexpr unsigned kMaxKernelThreads = 8;

std::shared_ptr<GpuContext> makeContext(unsigned threads, std::string* error) {
    try {
        const std::string name = processorName();
        std::string description = fmt::format("{} (CPU rendering, {} thread{})", name.empty() ? "CPU" : name,
                                              threads, threads == 1 ? "" : "s");
        auto context = std::make_shared<CpuContext>(threads, std::move(description));
        qn::logInfo("GPU: {}", context->description());
        return context;
    } catch (const std::exception& e) {
        // Thread creation is the only thing here that can fail.
        const std::string text = fmt::format("cannot start the kernel threads ({})", e.what());
        qn::logError("GPU init failed: {}", text);
        if (error) *error = text;
        return nullptr;
    }
}

} // namespace

CpuContext::CpuContext(unsigned kernelThreads, std::string description)
    : description_(std::move(description)), pool_(std::max(1u, kernelThreads)) {}

std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto begin = line.find_first_not_of(" \t", colon + 1);
        if (begin == std::string::npos) return {};
        const auto end = line.find_last_not_of(" \t\r");
        return line.substr(begin, end - begin + 1);
    }
    return {};
}

std::shared_ptr<GpuContext> createGpuContext(std::string* error) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    return makeContext(std::min(cores, kMaxKernelThreads), error);
}

std::shared_ptr<GpuContext> createCpuContext(unsigned kernelThreads, std::string* error) {
    return makeContext(std::clamp(kernelThreads, 1u, 64u), error);
}

} // namespace qn::capture
