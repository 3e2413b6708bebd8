/*
 * Tests that parallelRows splits the work into ranges that cover each row exactly once, and that
 * it returns under concurrent and nested use. The counters are read once the calls are over, so
 * both tests also rely on parallelRows returning only when its whole job is done.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RowPool.h"

namespace qn::capture {
namespace {

// Every row is visited exactly once, whatever the split.
TEST(RowPool, CoversEveryRowOnce) {
    for (unsigned threads : {1u, 3u, 8u}) {
        RowPool pool(threads);
        for (int rows : {0, 1, 15, 16, 17, 1080, 4097}) {
            std::vector<std::atomic<int>> hits(static_cast<std::size_t>(rows));
            pool.parallelRows(rows, [&](int first, int end) {
                ASSERT_LE(0, first);
                ASSERT_LE(first, end);
                ASSERT_LE(end, rows);
                for (int y = first; y < end; ++y) hits[y].fetch_add(1);
            });
            for (int y = 0; y < rows; ++y) ASSERT_EQ(hits[y].load(), 1) << "threads " << threads << " row " << y;
        }
    }
}

// Callers on several threads, and a job that calls the pool again, all finish.
TEST(RowPool, ConcurrentAndNestedCallersFinish) {
    RowPool pool(4);
    std::atomic<long> total{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                pool.parallelRows(64, [&](int first, int end) {
                    // Whatever the split, the inner ranges of one outer call add up to 64 rows,
                    // hence 4 * 200 * 64 = 51200 in total.
                    pool.parallelRows(end - first, [&](int a, int b) { total.fetch_add(b - a); });
                });
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 4L * 200 * 64);
}

} // namespace
} // namespace qn::capture
