#include "linux/HardwareDevice.h"

namespace qn::scanout::platform {

AVHWDeviceType decodeDeviceType() { return AV_HWDEVICE_TYPE_VAAPI; }

int createDecodeDevice(AVBufferRef** device) {
    // No device name: FFmpeg opens the first DRM render node (or the X display).
    return av_hwdevice_ctx_create(device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
}

} // namespace qn::scanout::platform
