#pragma once

// What every FFmpeg user of the outputs and inputs shares: the once-per-process
// set-up (with FFmpeg's log forwarded into ours), error texts, codec names, the
// colour-matrix rule, the scaler factory, the size fit and hardware decoding.

#include <cstdint>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <qn/scanout/FrameRate.h>
#include <qn/scanout/VideoFrames.h>

struct SwsContext;

namespace qn::scanout {

// Installs the log callback, initialises the network layer and logs the
// version; later calls return at once, concurrent callers wait for the first.
void initFfmpeg();

std::string ffmpegErrorText(int code);

// "H.264", "H.265", "AAC" ...; otherwise the descriptor's short name in upper case.
std::string codecDisplayName(AVCodecID codec);

// The frame's colour tag decides; untagged pictures of 720 lines and more are BT.709.
bool frameUsesBt709(const AVFrame& frame);

// Bilinear scaler that sets itself up from the first frames it converts; null on failure.
SwsContext* newSwsContext();
// The scaler's threads for a processor count: 1 below 4, a quarter up to 19, then 4.
int scalerThreadCount(unsigned processors);
// Scales `frame` with a set-up scaler into `converted`, a frame of the target
// size and format that is kept between calls and made again when either
// changes; false when any step fails.
bool scaleInto(SwsContext* scaler, const AVFrame& frame, int width, int height, AVPixelFormat target,
               AVFrame*& converted);

// Fits a source size into the largest size (keeping the aspect), width made even.
void fitVideoSize(int sourceWidth, int sourceHeight, int maxWidth, int maxHeight, bool keep,
                  int& width, int& height);

// Hardware decoding of one decoder on a device FFmpeg makes for it; the
// caller copies each hardware picture to memory (av_hwframe_transfer_data).
struct HardwareDecoding {
    AVBufferRef* device = nullptr;
    AVPixelFormat hwFormat = AV_PIX_FMT_NONE;

    HardwareDecoding() = default;
    HardwareDecoding(const HardwareDecoding&) = delete;
    HardwareDecoding& operator=(const HardwareDecoding&) = delete;
    ~HardwareDecoding();

    // Before avcodec_open2: false (software decoding) when the codec has no
    // configuration for this platform's device type or no device can be made.
    bool attach(AVCodecContext* decoder, const AVCodec* codec);
    void release();

    // The decoder's get_format callback: the hardware format when offered,
    // else the first software format.
    static AVPixelFormat chooseFormat(AVCodecContext* decoder, const AVPixelFormat* formats);
};

} // namespace qn::scanout
