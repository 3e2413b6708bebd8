#include "PaintTurns.h"

namespace qn::browser {

std::uint64_t PaintTurns::take() {
    std::lock_guard lock(mutex_);
    return ++taken_;
}

bool PaintTurns::wait(std::uint64_t turn) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return stopped_ || over_ + 1 >= turn; });
    return !stopped_;
}

void PaintTurns::done(std::uint64_t turn) {
    {
        std::lock_guard lock(mutex_);
        if (turn > over_) {
            over_ = turn;
        }
    }
    wake_.notify_all();
}

void PaintTurns::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

} // namespace qn::browser
