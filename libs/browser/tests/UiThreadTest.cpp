#include "qn/browser/UiThread.h"

#include "qn/web/Log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qn::browser {
namespace {

using Clock = std::chrono::steady_clock;

bool logged(const std::string& text) {
    for (const auto& e : recentLogEntries(500)) {
        if (e.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class UiThreadTest : public ::testing::Test {
protected:
    void SetUp() override { initUiLoop(); }

    // Runs the loop; a safety task ends it after limitMs so a broken rule
    // fails the test instead of hanging it.
    std::chrono::milliseconds runLoop(int limitMs) {
        std::atomic<bool> safety{false};
        postDelayedTask([&] { safety = true; quitUiLoop(); }, limitMs);
        auto start = Clock::now();
        runUiLoop();
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        safetyFired = safety;
        return took;
    }
    bool safetyFired = false;
};

TEST_F(UiThreadTest, TasksFromOtherThreadsRunOnTheUiThreadInOrder) {
    std::vector<int> seen;
    bool allOnUi = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            postTask([&, i] {
                allOnUi = allOnUi && onUiThread();
                seen.push_back(i);
            });
        }
        postTask([] { quitUiLoop(); });
    });
    poster.join();
    runLoop(5000);
    EXPECT_FALSE(safetyFired);
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(seen[i], i);
    }
    EXPECT_TRUE(allOnUi);
}

TEST_F(UiThreadTest, DelayedTaskWaitsItsDelayAndEmptyFunctionsDoNothing) {
    postTask(nullptr);
    postDelayedTask(nullptr, 10);
    Clock::time_point ran{};
    auto posted = Clock::now();
    std::thread([&] { postDelayedTask([&] { ran = Clock::now(); quitUiLoop(); }, 300); }).join();
    runLoop(5000);
    EXPECT_FALSE(safetyFired);
    EXPECT_GE(ran - posted, std::chrono::milliseconds(300));
}

TEST_F(UiThreadTest, QuitWithNoBrowserOpenEndsTheLoopAtOnce) {
    postTask([] { browsers::quitWhenAllClosed(); });
    auto took = runLoop(8000);
    EXPECT_FALSE(safetyFired);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_TRUE(browsers::quitting());
}

TEST_F(UiThreadTest, QuitEndsAtTheLastCloseAndTheLateTaskDoesNothing) {
    setLogLevel(LogLevel::debug);
    browsers::opened();
    browsers::opened();
    EXPECT_EQ(browsers::count(), 2);
    postTask([] { browsers::quitWhenAllClosed(); });
    postDelayedTask([] { browsers::closed(); }, 100);
    postDelayedTask([] { browsers::closed(); }, 200);
    auto took = runLoop(8000);
    EXPECT_FALSE(safetyFired);
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(browsers::count(), 0);
    EXPECT_TRUE(logged("All browsers closed"));
    // The 5000 ms task still runs later and must not warn.
    postDelayedTask([] { quitUiLoop(); }, 5500);
    runLoop(8000);
    EXPECT_FALSE(logged("did not close in time"));
}

TEST_F(UiThreadTest, ABrowserThatNeverClosesEndsTheLoopAfter5000ms) {
    browsers::opened();
    postTask([] { browsers::quitWhenAllClosed(); });
    auto took = runLoop(9000);
    EXPECT_FALSE(safetyFired);
    EXPECT_GE(took, std::chrono::milliseconds(4900));
    EXPECT_LT(took, std::chrono::milliseconds(7000));
    EXPECT_TRUE(logged("1 browser(s) did not close in time, quitting anyway"));
}

TEST_F(UiThreadTest, CountReachingZeroBeforeAQuitRequestKeepsTheLoop) {
    browsers::opened();
    postTask([] { browsers::closed(); });
    auto took = runLoop(500);
    EXPECT_TRUE(safetyFired);
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_FALSE(browsers::quitting());
}

} // namespace
} // namespace qn::browser
