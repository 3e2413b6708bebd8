#pragma once

#include <atomic>
#include <cstdint>

namespace qn::channel {

// Written by the render thread, read by the status without a lock.
// framesRendered and framesSkipped count over the channel's whole life.
struct ChannelStatistics {
    std::atomic<std::uint64_t> framesRendered{0};
    std::atomic<std::uint64_t> framesSkipped{0};
    std::atomic<double> outputFps{0.0};
    std::atomic<double> browserFps{0.0};
    std::atomic<std::uint64_t> gpuLate{0};
    std::atomic<double> convertMs{0.0};
    std::atomic<std::int32_t> clockIsOutput{0};
    std::atomic<float> peakLeft{0.0f};
    std::atomic<float> peakRight{0.0f};
    std::atomic<std::int32_t> bufferMs{0};
    std::atomic<double> maxWorkMs{0.0};
    std::atomic<double> maxLateMs{0.0};
};

} // namespace qn::channel
