#include "PaintTurns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qn::browser {
namespace {

using namespace std::chrono_literals;

// Pictures taken in order but decoded in reverse (the newest first) are
// still painted oldest first, each once.
TEST(PaintTurnsTest, PicturesDecodedOutOfOrderArePaintedInTheOrderTaken) {
    PaintTurns turns;
    std::mutex mutex;
    std::vector<std::uint64_t> painted;
    std::vector<std::uint64_t> taken;
    for (int i = 0; i < 4; ++i) {
        taken.push_back(turns.take());
    }
    std::vector<std::thread> painters;
    for (int i = 3; i >= 0; --i) {
        const std::uint64_t turn = taken[std::size_t(i)];
        painters.emplace_back([&, turn] {
            ASSERT_TRUE(turns.wait(turn));
            {
                std::lock_guard lock(mutex);
                painted.push_back(turn);
            }
            turns.done(turn);
        });
        std::this_thread::sleep_for(5ms); // the newer one is ready first
    }
    for (auto& p : painters) {
        p.join();
    }
    EXPECT_EQ(painted, taken);
}

// A picture that was not decoded, or belongs to a lost page, still ends its
// turn: the next one is not held up.
TEST(PaintTurnsTest, ATurnGivenUpLetsTheNextGo) {
    PaintTurns turns;
    const auto first = turns.take();
    const auto second = turns.take();
    auto next = std::async(std::launch::async, [&] { return turns.wait(second); });
    EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
    ASSERT_TRUE(turns.wait(first));
    turns.done(first);
    ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(next.get());
}

// Stopping wakes a painter whose turn would never come, and nothing is
// painted after that.
TEST(PaintTurnsTest, StopEndsEveryWait) {
    PaintTurns turns;
    const auto first = turns.take();
    const auto second = turns.take();
    auto waiting = std::async(std::launch::async, [&] { return turns.wait(second); });
    turns.stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(turns.wait(first));
}

} // namespace
} // namespace qn::browser
