#include <qn/capture/FrameSurface.h>

namespace qn::capture {

bool FrameSurface::setCaptureTexture(const CaptureTexture&, const CaptureRegion&) { return false; }
bool FrameSurface::setVideoFrame(const scanout::GpuVideoFrame&, FitMode) { return false; }
bool FrameSurface::setPicture(const scanout::InputVideoFrame&, FitMode) { return false; }
bool FrameSurface::composeToField(int, const PlacedLayer*, int) { return false; }
bool FrameSurface::composeFrom(FrameSurface*, const PlacedLayer*, int) { return false; }
bool FrameSurface::compose(FrameSurface*, FrameSurface*, const TransitionParams&, const KeyedLayer*, int) {
    return false;
}

} // namespace qn::capture
