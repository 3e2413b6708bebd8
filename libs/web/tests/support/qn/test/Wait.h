#pragma once

// Waiting in tests: on a condition with a deadline, never for a fixed time.

#include <chrono>
#include <thread>

namespace qn::test {

// Polls `condition` until it holds or `timeoutMs` has passed; the last look
// is taken at the deadline, so a slow machine only makes it later.
template <typename Condition>
bool waitUntil(Condition&& condition, int timeoutMs = 5000, int pollMs = 2) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return condition();
}

} // namespace qn::test
