/*
 * Turns a byte stream into lines and spaces records out in time. LineSplitter keeps the unfinished
 * tail between feeds and hands each complete line to its callback. PacingQueue takes records
 * through push on one thread while run on another publishes them, waiting between two records for
 * the time nextPublishTime gives; the mutex guards the queue, last and stopping.
 */
#include "PortLines.h"

#include <algorithm>
#include <cmath>

namespace qn::channel {

using qn::web::Json;

LineSplitter::LineSplitter(std::vector<std::uint8_t> end, LineCallback callback) : onLine(std::move(callback)) {
    if (end.empty()) end.push_back('\r'); // the settings never give none
    lineEnd.assign(end.begin(), end.end());
}

void LineSplitter::feed(std::span<const std::uint8_t> bytes) {
    rest.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::size_t position = 0;
    // Searching on from the last miss keeps a long line fed in small reads
    // linear; a line end may straddle the old end, hence the step back.
    std::size_t from = searchFrom;
    while (true) {
        const std::size_t match = rest.find(lineEnd, std::max(position, from));
        if (match == std::string::npos) break;
        // The span points into rest and leaves out the line end; it is valid only during the
        // callback, which must not feed this splitter.
        onLine(std::span(reinterpret_cast<const std::uint8_t*>(rest.data()) + position, match - position));
        position = match + lineEnd.size();
    }
    rest.erase(0, position);
    if (rest.size() > maxRestBytes) rest.clear();
    // With line end "\r\n" and rest "abc\r", this is 4 - 2 + 1 = 3, so the next search starts at
    // the "\r" and finds the pair once "\n" arrives.
    searchFrom = rest.size() >= lineEnd.size() ? rest.size() - lineEnd.size() + 1 : 0;
}

PacingClock::time_point nextPublishTime(PacingClock::time_point last, std::size_t queued, double holdSeconds,
                                        double minHoldSeconds) {
    const double n = static_cast<double>(std::max<std::size_t>(queued, 1));
    // The more records wait, the shorter the gap, down to the minimum: with hold 2 and minimum
    // 0.5, one record gives 2 s, two give 1 s and ten give 0.5 s, not 0.2 s. A minimum above the
    // hold counts as the hold.
    const double seconds = std::max(holdSeconds / n, std::min(holdSeconds, minHoldSeconds));
    return last + std::chrono::duration_cast<PacingClock::duration>(
                      std::chrono::duration<double>(seconds));
}

PacingQueue::PacingQueue(double holdSeconds, double minHoldSeconds) : hold(holdSeconds), minHold(minHoldSeconds) {}

void PacingQueue::push(Json record) {
    {
        std::lock_guard l(mutex);
        queue.push_back(std::move(record));
        if (queue.size() > maxRecords) queue.pop_front();
    }
    changed.notify_all();
}

void PacingQueue::stop() {
    {
        std::lock_guard l(mutex);
        stopping = true;
    }
    changed.notify_all();
}

std::size_t PacingQueue::size() {
    std::lock_guard l(mutex);
    return queue.size();
}

PacingQueue::Step PacingQueue::step(PacingClock::time_point now) {
    std::lock_guard l(mutex);
    return stepLocked(now);
}

PacingQueue::Step PacingQueue::stepLocked(PacingClock::time_point now) {
    Step step;
    if (queue.empty()) return step;
    if (last) {
        const auto next = nextPublishTime(*last, queue.size(), hold, minHold);
        if (now < next) {
            step.waitUntil = next;
            return step;
        }
    }
    Json record = std::move(queue.front());
    queue.pop_front();
    record["queued"] = static_cast<std::int64_t>(queue.size());
    last = now;
    step.record = std::move(record);
    return step;
}

void PacingQueue::run(const std::function<void(Json)>& publish) {
    std::unique_lock l(mutex);
    while (!stopping) {
        changed.wait(l, [&] { return stopping || !queue.empty(); });
        if (stopping) break;
        Step next = stepLocked(PacingClock::now());
        if (next.waitUntil) {
            const std::size_t size = queue.size();
            // A push shortens the gap, so a changed size ends the wait and the time is worked out
            // anew. In a full queue a push drops the oldest, and neither the size nor the time
            // changes.
            changed.wait_until(l, *next.waitUntil, [&] { return stopping || queue.size() != size; });
            continue;
        }
        l.unlock();
        publish(std::move(*next.record));
        l.lock();
    }
}

} // namespace qn::channel
