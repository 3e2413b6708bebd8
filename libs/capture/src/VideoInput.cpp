#include <qn/scanout/VideoInput.h>

namespace qn::scanout {

const char* inputStateName(std::int32_t state) {
    switch (state) {
    case InputWaiting: return "waiting";
    case InputReceiving: return "receiving";
    case InputError: return "error";
    default: return "stopped";
    }
}

std::int64_t inputFrameSize(PixelFormat format, std::int32_t width, std::int32_t height, std::int64_t stride) {
    if (width <= 0 || height <= 0 || stride <= 0) return 0;
    if (format == PixelFormat::UYVA) return static_cast<std::int64_t>(height) * (stride + width);
    return static_cast<std::int64_t>(height) * stride;
}

} // namespace qn::scanout
