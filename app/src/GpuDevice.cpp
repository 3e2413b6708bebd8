#include "lumoranative/GpuDevice.h"

#include <fmt/format.h>

#include <thread>

namespace lumoranative {

namespace {

class ProcessorDevice final : public GpuDevice {
public:
    std::string description() const override {
        return fmt::format("CPU ({} threads)", std::max(1u, std::thread::hardware_concurrency()));
    }
};

} // namespace

std::shared_ptr<GpuDevice> createGpuDevice(std::string*) { return std::make_shared<ProcessorDevice>(); }

} // namespace lumoranative
