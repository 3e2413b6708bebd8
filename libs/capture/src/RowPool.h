#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qn::capture {

// Splits a kernel's rows over a few threads; the caller works too. One job
// runs at a time: a second caller waits for the pool, and a call made from
// inside a job runs on its own thread.
class RowPool {
public:
    // threads counts the caller; 1 runs everything on the caller.
    explicit RowPool(unsigned threads);
    ~RowPool();
    RowPool(const RowPool&) = delete;
    RowPool& operator=(const RowPool&) = delete;

    unsigned threads() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Calls fn(firstRow, endRow) over disjoint ranges that cover 0..rows.
    template <typename F>
    void parallelRows(int rows, F&& fn) {
        using Fn = std::remove_reference_t<F>;
        run(rows, [](void* c, int a, int b) { (*static_cast<Fn*>(c))(a, b); }, &fn);
    }

private:
    using RangeFn = void (*)(void*, int, int);
    void run(int rows, RangeFn fn, void* ctx);
    void work();
    void workerLoop();

    std::vector<std::thread> workers_;
    std::mutex jobMutex_; // one job at a time

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::uint64_t generation_ = 0;
    bool stop_ = false;
    int active_ = 0; // workers inside the current job

    RangeFn fn_ = nullptr;
    void* ctx_ = nullptr;
    int rows_ = 0;
    int chunkRows_ = 1;
    int chunks_ = 0;
    std::atomic<int> next_{0};
    std::atomic<int> done_{0};
};

// fn(firstRow, endRow) on the pool when there is one, else once over all rows on the caller.
template <typename F>
void runRows(RowPool* pool, int rows, F&& fn) {
    if (pool) {
        pool->parallelRows(rows, fn);
    } else {
        fn(0, rows);
    }
}

} // namespace qn::capture
