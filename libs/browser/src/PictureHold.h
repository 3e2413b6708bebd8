#pragma once

#include <cstdint>
#include <vector>

namespace qn::browser {

// A page's pictures come back a varying time after their tick (the engine's
// answer, the decode), while the channel takes the newest picture at each of
// its ticks: two pictures ready within one tick showed one and dropped the
// other, and the next tick repeated it. Each picture is held until a whole
// number of ticks after its own, just before the tick that is to show it, so
// every picture is shown for exactly one tick. The number of ticks follows
// the recent hand-over times: up at once when pictures come later, down one
// after they came sooner for a while. Not thread-safe.
class PictureHold {
public:
    explicit PictureHold(std::int64_t periodUs);

    // The picture of the tick at frameUs is ready at readyUs (both on the
    // steady clock): when to paint it. Never before readyUs nor more than
    // maxTicks after it; one later than maxTicks at once.
    std::int64_t paintAtUs(std::int64_t frameUs, std::int64_t readyUs);

    int ticks() const { return ticks_; }

    // Painting ends this long before the tick that shows the picture.
    std::int64_t marginUs() const { return marginUs_; }
    static constexpr int maxTicks = 6;
    // Hand-over times the number follows, and how many pictures in a row must
    // need fewer ticks before it goes down.
    static constexpr std::size_t window = 50;
    static constexpr int downAfter = 250;

private:
    int neededTicks() const;

    std::int64_t periodUs_;
    std::int64_t marginUs_;
    std::vector<std::int64_t> latenessUs_; // a ring of the last `window`
    std::size_t next_ = 0;
    int ticks_ = 0;
    int fewerInARow_ = 0;
};

} // namespace qn::browser
