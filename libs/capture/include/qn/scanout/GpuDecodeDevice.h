#pragma once

#include <functional>

namespace qn::scanout {

// The render device lent to hardware video decoding, with its lock. Empty
// (null device, no callbacks) when the context cannot lend one; decoders then
// use a device of their own or decode in software.
struct GpuDecodeDevice {
    void* device = nullptr;
    std::function<void()> lock;
    std::function<void()> unlock;
};

} // namespace qn::scanout
