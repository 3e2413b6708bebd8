#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The timing rules of a page's recovery, kept apart so they can be checked
// without waiting for them.
namespace qn::browser {

// After the n-th crash (from 1): 2000 ms times n, at most 30000 ms.
std::int64_t crashDelayMs(int crashes);

// A console or log text that reports a failed subresource integrity check,
// in the words the engine uses.
bool isIntegrityFailure(std::string_view text);

// Failed integrity checks clear the cache and reload, backing off: 2, 4, 8,
// 16, 32 s, then 60 s; a failure more than 300 s after the previous one
// starts again at 2 s. One clearing is scheduled at a time.
class IntegrityBackoff {
public:
    struct Retry {
        std::int64_t delayMs;
        int attempt; // from 1
    };
    // Nothing while a clearing is already scheduled.
    std::optional<Retry> onFailure(std::int64_t nowNs);
    // The scheduled clearing ran.
    void done() { pending_ = false; }
    bool pending() const { return pending_; }

private:
    std::int64_t lastFailureNs_ = 0;
    bool anyFailure_ = false;
    int attempts_ = 0;
    bool pending_ = false;
};

// An engine process that ends on its own is started again after 2, 4 and
// 6 s, as a crashed renderer is reloaded; once three restarts were made
// within a minute, the next end leaves it down.
class EngineRestarts {
public:
    static constexpr int maxRestarts = 3;
    static constexpr std::int64_t windowNs = 60LL * 1'000'000'000;
    struct Restart {
        std::int64_t delayMs;
        int number; // within the minute, from 1
    };
    // Nothing: it stays down.
    std::optional<Restart> onEngineEnded(std::int64_t nowNs);

private:
    std::int64_t times_[maxRestarts] = {};
    int count_ = 0; // restarts in times_, oldest first
};

// The engine's network error code for a DevTools error text such as
// "net::ERR_CONNECTION_REFUSED"; -2 (a failure) for texts not known here.
int netErrorCode(std::string_view errorText);

// Termination status names of Target.targetCrashed as the engine's numbers
// (0 abnormal, 1 killed, 2 crashed, 3 out of memory, 4 launch failed,
// 5 integrity failure).
int terminationStatusCode(std::string_view status);

} // namespace qn::browser
