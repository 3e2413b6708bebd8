#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <qn/capture/GpuContext.h>

#include "../RowPool.h"

namespace qn::capture {

// The render device on a machine without a GPU: memory for surfaces and a
// row pool for the kernels. There is no device to lend to video decoding.
class CpuContext final : public GpuContext {
public:
    CpuContext(unsigned kernelThreads, std::string description);

    std::string description() const override { return description_; }
    scanout::GpuDecodeDevice decodeDevice() override { return {}; }

    RowPool& pool() { return pool_; }
    // Compositions hold their target's lock while they wait for their
    // sources'; one at a time, so two that read each other cannot deadlock.
    std::mutex& compositionLock() { return compositionLock_; }

private:
    std::string description_;
    RowPool pool_;
    std::mutex compositionLock_;
};

// The processor's name from /proc/cpuinfo ("model name"), empty when unknown.
std::string processorName();

} // namespace qn::capture
