/*
 * Checks the timing rules that decide how soon a crashed engine or a failed integrity check is
 * tried again, plus the mapping of engine texts to codes. The rule objects take the current time
 * as an argument, so the tests pass in made-up nanosecond times and never wait. Each test or run
 * starts with a new rule object, because the rule remembers earlier failures between calls.
 */
#include "Recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace qn::browser {
namespace {

constexpr std::int64_t s = 1'000'000'000;

TEST(RecoveryTest, CrashDelaysGrowBy2sUpTo30s) {
    // Two seconds per crash, capped: 14 crashes give 28000 ms, 15 reach the 30000 ms limit and 40
    // stay on it.
    const std::pair<int, std::int64_t> cases[] = {{1, 2000}, {2, 4000}, {3, 6000}, {14, 28000}, {15, 30000}, {40, 30000}};
    for (auto [crashes, delay] : cases) {
        EXPECT_EQ(crashDelayMs(crashes), delay) << crashes;
    }
}

TEST(RecoveryTest, EngineRestartsAfter2s4s6sThenStaysDownWithinAMinute) {
    struct Case {
        std::int64_t endedAtS;
        std::int64_t delayMs; // 0: stays down
        int number;
    };
    // The minute runs from the engine's ends, not from the delayed restarts, and includes its
    // edge. In the third run the end at 61 no longer counts the one at 0, so it is number 2; in
    // the last run the end at 60 still does, so three restarts are used up.
    const std::vector<std::vector<Case>> runs = {
        // Three restarts that fail at once: the fourth end leaves it down.
        {{0, 2000, 1}, {3, 4000, 2}, {8, 6000, 3}, {15, 0, 0}},
        // Ends an hour apart: always the first restart.
        {{0, 2000, 1}, {3600, 2000, 1}, {7200, 2000, 1}},
        // Only the restarts of the last minute count.
        {{0, 2000, 1}, {30, 4000, 2}, {61, 4000, 2}, {80, 6000, 3}, {89, 0, 0}},
        {{0, 2000, 1}, {20, 4000, 2}, {40, 6000, 3}, {60, 0, 0}},
    };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        EngineRestarts rule;
        for (const auto& c : runs[r]) {
            const auto restart = rule.onEngineEnded(1000 * s + c.endedAtS * s);
            if (c.delayMs == 0) {
                EXPECT_FALSE(restart) << "run " << r << " at " << c.endedAtS;
                continue;
            }
            ASSERT_TRUE(restart) << "run " << r << " at " << c.endedAtS;
            EXPECT_EQ(restart->delayMs, c.delayMs) << "run " << r << " at " << c.endedAtS;
            EXPECT_EQ(restart->number, c.number) << "run " << r << " at " << c.endedAtS;
        }
    }
}

TEST(RecoveryTest, IntegrityBackoffDoublesAndRestartsAfterTheWindow) {
    IntegrityBackoff rule;
    std::int64_t now = 1000 * s;
    // The sixth delay would double to 64000 ms, so it shows the cap of 60000.
    const std::int64_t expected[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    for (int i = 0; i < 7; ++i) {
        auto retry = rule.onFailure(now);
        ASSERT_TRUE(retry);
        EXPECT_EQ(retry->delayMs, expected[i]);
        EXPECT_EQ(retry->attempt, i + 1);
        // Without this call the next failure would yield no retry, as the clearing would still
        // count as scheduled.
        rule.done();
        now += 10 * s;
    }
    // Exactly 300 s later still counts as the same run; later starts again.
    auto same = rule.onFailure(now - 10 * s + 300 * s);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->attempt, 8);
    rule.done();
    // The last failure was 300 s after the loop's final one, so this one comes 301 s after it,
    // just outside the window.
    auto fresh = rule.onFailure(now - 10 * s + 601 * s);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->delayMs, 2000);
    EXPECT_EQ(fresh->attempt, 1);
}

TEST(RecoveryTest, FailuresWhileAClearingIsScheduledAreOnlyLogged) {
    IntegrityBackoff rule;
    ASSERT_TRUE(rule.onFailure(5 * s));
    EXPECT_FALSE(rule.onFailure(6 * s));
    EXPECT_FALSE(rule.onFailure(7 * s));
    rule.done();
    auto next = rule.onFailure(8 * s);
    ASSERT_TRUE(next);
    // The two failures in between were not counted, or this would be attempt 4.
    EXPECT_EQ(next->attempt, 2);
}

TEST(RecoveryTest, IntegrityTextsAreTheEnginesOwn) {
    EXPECT_TRUE(isIntegrityFailure("Fetch API cannot load http://x/a.js. SRI's integrity checks failed."));
    EXPECT_TRUE(isIntegrityFailure("Failed to find a valid digest in the 'integrity' attribute for resource "
                                   "'http://x/a.js' with computed SHA-256 integrity 'abc'. The resource has been blocked."));
    EXPECT_FALSE(isIntegrityFailure("sri's integrity checks failed"));
    EXPECT_FALSE(isIntegrityFailure("integrity"));
}

TEST(RecoveryTest, NetErrorTextsMapToTheirCodes) {
    EXPECT_EQ(netErrorCode("net::ERR_ABORTED"), -3);
    EXPECT_EQ(netErrorCode("net::ERR_CONNECTION_REFUSED"), -102);
    EXPECT_EQ(netErrorCode("net::ERR_NAME_NOT_RESOLVED"), -105);
    // A name that is not known falls back to -2.
    EXPECT_EQ(netErrorCode("net::ERR_SOMETHING_NEW"), -2);
    EXPECT_EQ(terminationStatusCode("crashed"), 2);
    EXPECT_EQ(terminationStatusCode("killed"), 1);
}

} // namespace
} // namespace qn::browser
