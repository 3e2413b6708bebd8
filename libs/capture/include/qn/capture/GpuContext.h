#pragma once

#include <memory>
#include <string>

#include <qn/scanout/GpuDecodeDevice.h>

namespace qn::capture {

// The render device of the process. Every frame surface and presenter lives on
// it. Here it is the CPU: surfaces are in memory and the pixel kernels run on
// a small row-parallel thread pool that the context owns.
class GpuContext {
public:
    virtual ~GpuContext() = default;
    // UTF-8 description of the device (the processor here).
    virtual std::string description() const = 0;
    virtual scanout::GpuDecodeDevice decodeDevice() = 0;
};

// Logs "GPU: {}" on success; on failure logs "GPU init failed: {}", copies the
// text into *error and returns null.
std::shared_ptr<GpuContext> createGpuContext(std::string* error = nullptr);

} // namespace qn::capture
