#pragma once

#include <memory>
#include <string>

#include <qn/capture/GpuContext.h>

namespace qn::capture {

// A CPU context with a chosen number of kernel threads (the calling thread
// counts as one; 1 runs every kernel on the caller). createGpuContext picks
// the number from the machine; benchmarks and tests choose their own.
std::shared_ptr<GpuContext> createCpuContext(unsigned kernelThreads, std::string* error = nullptr);

} // namespace qn::capture
