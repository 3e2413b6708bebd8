#include <qn/scanout/VideoInput.h>

#include <qn/web/Log.h>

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

namespace {
thread_local const InputThreadScope* innermostScope = nullptr;
} // namespace

InputThreadScope::InputThreadScope(const VideoInput& input) : input_(&input), outer_(innermostScope) {
    innermostScope = this;
}

InputThreadScope::~InputThreadScope() { innermostScope = outer_; }

bool refuseStopOnOwnThread(const VideoInput& input, std::string_view who) {
    for (const InputThreadScope* scope = innermostScope; scope; scope = scope->outer_) {
        if (scope->input_ == &input) {
            logError("{}: stop called from its own thread; ignored", who);
            return true;
        }
    }
    return false;
}

} // namespace qn::scanout
