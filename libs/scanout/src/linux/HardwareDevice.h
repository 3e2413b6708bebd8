#pragma once

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
}

namespace qn::scanout::platform {

// The device type decoders use here: VAAPI on the render node FFmpeg picks.
AVHWDeviceType decodeDeviceType();
// 0 or an FFmpeg error code; *device receives a new reference on success.
int createDecodeDevice(AVBufferRef** device);

// Hardware encoders here are VAAPI ones ("h264_vaapi"): they take pictures
// from a frame pool on the device, which the writer uploads into.
bool isHardwareEncoder(const char* encoderName);
AVPixelFormat hardwareEncoderFormat();
// A pool of device pictures of the size holding `softwareFormat` data;
// 0 or an FFmpeg error code (no device on this machine, for example).
int createEncodeFrames(int width, int height, AVPixelFormat softwareFormat, AVBufferRef** frames);

} // namespace qn::scanout::platform
