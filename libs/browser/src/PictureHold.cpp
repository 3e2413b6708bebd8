#include "PictureHold.h"

#include <algorithm>

namespace qn::browser {

PictureHold::PictureHold(std::int64_t periodUs)
    : periodUs_(std::max<std::int64_t>(periodUs, 1)),
      // Room to write a 1080p picture, and for the tick waking a little early.
      marginUs_(std::min<std::int64_t>(6000, periodUs_ / 3)) {}

int PictureHold::neededTicks() const {
    // The 90th percentile: a picture that is later still is painted when it
    // is ready, and costs one repeated tick.
    std::vector<std::int64_t> sorted = latenessUs_;
    const std::size_t at = std::min(sorted.size() - 1, sorted.size() * 9 / 10);
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(at), sorted.end());
    const std::int64_t late = std::max<std::int64_t>(sorted[at], 0) + marginUs_;
    const auto ticks = int((late + periodUs_ - 1) / periodUs_);
    return std::clamp(ticks, 1, maxTicks);
}

std::int64_t PictureHold::paintAtUs(std::int64_t frameUs, std::int64_t readyUs) {
    const std::int64_t lateness = readyUs - frameUs;
    // Past any hold (a start picture under the engine's own older time, a
    // stall): painted when ready, and no guide to the next ones.
    if (lateness > maxTicks * periodUs_) {
        return readyUs;
    }
    if (latenessUs_.size() < window) {
        latenessUs_.push_back(lateness);
    } else {
        latenessUs_[next_] = lateness;
        next_ = (next_ + 1) % window;
    }
    const int needed = neededTicks();
    if (needed > ticks_) {
        ticks_ = needed;
        fewerInARow_ = 0;
    } else if (needed < ticks_) {
        if (++fewerInARow_ >= downAfter) {
            --ticks_;
            fewerInARow_ = 0;
        }
    } else {
        fewerInARow_ = 0;
    }
    // Never held longer than the longest hold, whatever its frame time says
    // (a tick time ahead of this clock).
    return std::clamp(frameUs + ticks_ * periodUs_ - marginUs_, readyUs, readyUs + maxTicks * periodUs_);
}

} // namespace qn::browser
