#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
}

namespace qn::scanout::platform {

// The device type decoders use here: VAAPI on the render node FFmpeg picks.
AVHWDeviceType decodeDeviceType();
// 0 or an FFmpeg error code; *device receives a new reference on success.
int createDecodeDevice(AVBufferRef** device);

} // namespace qn::scanout::platform
