#include "InputSync.h"

#include <qn/capture/FrameSync.h>

namespace qn::channel {
namespace {

class CaptureFrameSync : public InputFrameSync {
public:
    CaptureFrameSync(const scanout::VideoMode& mode, StretchMode fit, scanout::FrameRate rate, bool interlaced)
        : sync_(mode.width, mode.height, fit, rate, interlaced) {}

    void push(const scanout::InputVideoFrame& frame) override { sync_.push(frame); }
    bool pick(capture::FrameSurface& target, int field) override { return sync_.pick(target, field == 1); }
    void setFrameRate(scanout::FrameRate rate, bool interlaced) override { sync_.setFrameRate(rate, interlaced); }
    Stats stats() const override {
        const capture::FrameSync::Stats s = sync_.stats();
        Stats out;
        out.repeated = static_cast<std::int64_t>(s.repeated);
        out.dropped = static_cast<std::int64_t>(s.dropped);
        out.queued = s.queued;
        out.inputFps = s.fps;
        out.convertMs = s.convertMs;
        out.inputInterlaced = s.interlaced;
        return out;
    }

private:
    capture::FrameSync sync_;
};

} // namespace

std::unique_ptr<InputFrameSync> makeInputFrameSync(const scanout::VideoMode& mode, StretchMode fit,
                                                   scanout::FrameRate rate, bool interlaced, std::string* error) {
    if (mode.width <= 0 || mode.height <= 0) {
        if (error) *error = "the video mode has no size";
        return nullptr;
    }
    return std::make_unique<CaptureFrameSync>(mode, fit, rate, interlaced);
}

} // namespace qn::channel
