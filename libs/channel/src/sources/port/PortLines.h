#pragma once

#include <qn/web/Json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qn::channel {

// Cuts received bytes into lines at a line end of one or more bytes.
class LineSplitter {
public:
    using LineCallback = std::function<void(std::span<const std::uint8_t> line)>;
    static constexpr std::size_t maxRestBytes = 1'048'576;

    LineSplitter(std::vector<std::uint8_t> lineEnd, LineCallback onLine);
    void feed(std::span<const std::uint8_t> bytes);
    std::size_t restSize() const { return rest.size(); }

private:
    std::string lineEnd;
    std::string rest;
    std::size_t searchFrom = 0; // no line end starts before this in rest
    LineCallback onLine;
};

using PacingClock = std::chrono::steady_clock;

// When the next paced record may go out after one published at `last`,
// with `queued` records waiting.
PacingClock::time_point nextPublishTime(PacingClock::time_point last, std::size_t queued, double holdSeconds,
                                        double minHoldSeconds);

// Paced records: first in, first out, at most 1000 (the oldest is dropped).
class PacingQueue {
public:
    static constexpr std::size_t maxRecords = 1000;

    PacingQueue(double holdSeconds, double minHoldSeconds);
    void push(qn::web::Json record);
    void stop();
    // The pacing thread's body: publishes without the queue's lock held.
    void run(const std::function<void(qn::web::Json)>& publish);

    // One decision at `now`: the record to publish (its "queued" set), or
    // else the time to wait until. Without records, neither.
    struct Step {
        std::optional<qn::web::Json> record;
        std::optional<PacingClock::time_point> waitUntil;
    };
    Step step(PacingClock::time_point now);
    std::size_t size();

private:
    Step stepLocked(PacingClock::time_point now);

    const double hold, minHold;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<qn::web::Json> queue;
    bool stopping = false;
    std::optional<PacingClock::time_point> last;
};

} // namespace qn::channel
