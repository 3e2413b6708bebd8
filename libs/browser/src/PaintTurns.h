#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qn::browser {

// Pictures are decoded side by side but reach the paint target one at a
// time, in the order they were taken from the queue: a picture that is
// decoded sooner than an older one waits for it, so none is shown after a
// newer one. Thread-safe.
class PaintTurns {
public:
    // The next picture's turn, in the order pictures are taken.
    std::uint64_t take();
    // Waits until every earlier turn is over. False when stopped: nothing
    // is to be painted any more.
    bool wait(std::uint64_t turn);
    // The picture was painted, or is not to be: the next may go.
    void done(std::uint64_t turn);
    // Wakes every waiter for good.
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t taken_ = 0;
    std::uint64_t over_ = 0; // every turn up to this one is over
    bool stopped_ = false;
};

} // namespace qn::browser
