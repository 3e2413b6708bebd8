#pragma once

// What several output families share: an output made from its settings
// alone, and the live member of those that send interlaced pictures.

#include <memory>
#include <string_view>

#include <qn/channel/OutputConfig.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::capture {
class GpuContext;
}

namespace qn::channel::detail {

template <class Output, auto settings>
std::unique_ptr<scanout::VideoOutput> makeOutputFrom(const OutputConfig& config,
                                                     const std::shared_ptr<capture::GpuContext>&) {
    return std::make_unique<Output>(config.*settings);
}

inline constexpr std::string_view kFlickerFilterLive[] = {"flickerFilter"};

} // namespace qn::channel::detail
