#pragma once

namespace qn::channel {

// Whether the kernel's own beneath-resolution (openat2) may be used; off,
// every open walks the path one element at a time as on kernels without it.
// For tests of that walk.
void allowKernelBeneath(bool allowed);

} // namespace qn::channel
