#include "linux/HardwareDevice.h"

#include <string_view>

extern "C" {
#include <libavutil/error.h>
}

namespace qn::scanout::platform {

AVHWDeviceType decodeDeviceType() { return AV_HWDEVICE_TYPE_VAAPI; }

int createDecodeDevice(AVBufferRef** device) {
    // No device name: FFmpeg opens the first DRM render node (or the X display).
    return av_hwdevice_ctx_create(device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
}

bool isHardwareEncoder(const char* encoderName) {
    const std::string_view name = encoderName ? encoderName : "";
    constexpr std::string_view suffix = "_vaapi";
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

AVPixelFormat hardwareEncoderFormat() { return AV_PIX_FMT_VAAPI; }

int createEncodeFrames(int width, int height, AVPixelFormat softwareFormat, AVBufferRef** frames) {
    AVBufferRef* device = nullptr;
    int r = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
    if (r < 0) return r;
    AVBufferRef* pool = av_hwframe_ctx_alloc(device);
    av_buffer_unref(&device);
    if (!pool) return AVERROR(ENOMEM);
    auto* context = reinterpret_cast<AVHWFramesContext*>(pool->data);
    context->format = AV_PIX_FMT_VAAPI;
    context->sw_format = softwareFormat;
    context->width = width;
    context->height = height;
    context->initial_pool_size = 16;
    r = av_hwframe_ctx_init(pool);
    if (r < 0) {
        av_buffer_unref(&pool);
        return r;
    }
    *frames = pool;
    return 0;
}

} // namespace qn::scanout::platform
