/*
 * Runs QN_QUIT_PROBE as a process of its own and checks its exit code, its running time and how
 * often two messages stand in its output.
 */
#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

TEST(QuitWatchdog, AHangingShutdownEndsWithExitCode3AfterThirtySeconds) {
    const auto begin = std::chrono::steady_clock::now();
    const auto run = qn::web::test::runProgram({QN_QUIT_PROBE}, 60000);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(run.exitCode, 3) << run.output;
    // Leaves half a second of tolerance below thirty; the upper bound stays under the 60000 ms
    // given to runProgram.
    EXPECT_GE(seconds, 29.5);
    EXPECT_LT(seconds, 50.0);
    EXPECT_EQ(count(run.output, "quit requested"), 1u);
    EXPECT_EQ(count(run.output, "Shutting down..."), 1u) << run.output; // three requests, one acts
}

} // namespace
