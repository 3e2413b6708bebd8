#include "RowPool.h"

#include <algorithm>

namespace qn::capture {

namespace {
thread_local bool insideJob = false;
}

RowPool::RowPool(unsigned threads) {
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

RowPool::~RowPool() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

void RowPool::run(int rows, RangeFn fn, void* ctx) {
    if (rows <= 0) return;
    // Small jobs are not worth waking anybody for.
    if (workers_.empty() || insideJob || rows < 16) {
        fn(ctx, 0, rows);
        return;
    }
    std::lock_guard job(jobMutex_);
    {
        std::unique_lock lock(mutex_);
        // A worker that joined the previous job late may still be looking at it.
        idle_.wait(lock, [this] { return active_ == 0; });
        const int target = static_cast<int>(threads()) * 4;
        fn_ = fn;
        ctx_ = ctx;
        rows_ = rows;
        chunkRows_ = std::max(4, (rows + target - 1) / target);
        chunks_ = (rows + chunkRows_ - 1) / chunkRows_;
        next_.store(0);
        done_.store(0);
        ++generation_;
    }
    wake_.notify_all();
    insideJob = true;
    work();
    insideJob = false;
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return done_.load() == chunks_; });
}

void RowPool::work() {
    int finished = 0;
    for (;;) {
        const int chunk = next_.fetch_add(1);
        if (chunk >= chunks_) break;
        const int first = chunk * chunkRows_;
        fn_(ctx_, first, std::min(rows_, first + chunkRows_));
        ++finished;
    }
    if (finished > 0 && done_.fetch_add(finished) + finished == chunks_) {
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }
}

void RowPool::workerLoop() {
    insideJob = true;
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        ++active_;
        lock.unlock();
        work();
        lock.lock();
        if (--active_ == 0) idle_.notify_all();
    }
}

} // namespace qn::capture
