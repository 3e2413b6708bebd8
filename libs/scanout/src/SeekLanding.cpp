#include "SeekLanding.h"

#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

namespace qn::scanout {

void SeekLanding::seek(double target) {
    target_ = target;
    backSeconds_ = 1.0;
    checking_ = true;
    fromStart_ = target <= 0;
    if (fromStart_) seekToStart();
    else seekToTime(target);
}

bool SeekLanding::landedLate(double time) {
    if (!checking_) return false;
    checking_ = false;
    return time > target_ + 0.001 && canStepBack();
}

void SeekLanding::seekFurtherBack() {
    const double from = target_ - backSeconds_;
    backSeconds_ *= 2;
    checking_ = true;
    fromStart_ = from <= 0;
    if (fromStart_) seekToStart();
    else seekToTime(from);
}

void SeekLanding::seekToStart() {
    // Streams made to be joined anywhere start again at their first byte;
    // elsewhere the time of the start finds the first key picture.
    const int flags = format_->iformat->flags;
    if ((flags & AVFMT_TS_DISCONT) && !(flags & AVFMT_NO_BYTE_SEEK) &&
        av_seek_frame(format_, -1, 0, AVSEEK_FLAG_BYTE) >= 0) {
        return;
    }
    seekToTime(0.0);
}

void SeekLanding::seekToTime(double seconds) {
    av_seek_frame(format_, -1, static_cast<std::int64_t>((seconds + startTime_) * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
}

} // namespace qn::scanout
