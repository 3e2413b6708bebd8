#pragma once

#include <memory>
#include <string>

namespace lumoranative {

// The render device as the application sees it: it is made at start and its
// description goes into the status. Stands in for the render library's GPU
// context until that library joins the build; the channel takes it over then.
class GpuDevice {
public:
    virtual ~GpuDevice() = default;
    virtual std::string description() const = 0;
};

// The processor: never fails here.
std::shared_ptr<GpuDevice> createGpuDevice(std::string* error);

} // namespace lumoranative
