// Line splitting and pacing of the port source, on bytes and a clock of the
// test's own.
#include <gtest/gtest.h>

#include "sources/port/PortLines.h"

#include <thread>

namespace qn::channel {
namespace {

using qn::web::Json;
using namespace std::chrono_literals;

std::vector<std::string> split(const std::vector<std::uint8_t>& end, const std::vector<std::string>& chunks,
                               std::string* rest = nullptr) {
    std::vector<std::string> lines;
    LineSplitter splitter(end, [&](std::span<const std::uint8_t> line) {
        lines.emplace_back(reinterpret_cast<const char*>(line.data()), line.size());
    });
    for (const auto& chunk : chunks) {
        splitter.feed(std::span(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
    }
    if (rest) *rest = std::to_string(splitter.restSize());
    return lines;
}

TEST(LineSplitter, Table) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::vector<std::uint8_t> end;
        std::vector<std::string> chunks;
        Lines lines;
        std::size_t rest;
    };
    const Case cases[] = {
        {{13, 10}, {"A\r\nB\r"}, {"A"}, 2},           // B, CR wait for LF
        {{13, 10}, {"A\r\nB\r", "\n"}, {"A", "B"}, 0},
        {{13}, {"\r\r"}, {"", ""}, 0},                  // empty lines are lines
        {{13, 10}, {"ab\r", "\ncd\r", "\n"}, {"ab", "cd"}, 0}, // a line end split over reads
        {{13, 10}, {"x", "y", "\r", "\n", "z"}, {"xy"}, 1},
        {{'E', 'N', 'D'}, {"1EN", "DEN", "2END"}, {"1", "EN2"}, 0},
        {{0}, {std::string("a\0b", 3)}, {"a"}, 1},
        {{13}, {"no end yet"}, {}, 10},
    };
    for (const auto& c : cases) {
        std::string rest;
        EXPECT_EQ(split(c.end, c.chunks, &rest), c.lines) << c.chunks.front();
        EXPECT_EQ(rest, std::to_string(c.rest)) << c.chunks.front();
    }
}

TEST(LineSplitter, ALineBeyondOneMebibyteIsDropped) {
    const std::string mebibyte(LineSplitter::maxRestBytes, 'x');
    std::string rest;
    // Exactly 1 MiB stays; one byte more clears it, and the line's tail is
    // a line of its own.
    EXPECT_EQ(split({13}, {mebibyte, "\r"}).size(), 1u);
    EXPECT_EQ(split({13}, {mebibyte, "y", "tail\rnext"}, &rest), std::vector<std::string>{"tail"});
    EXPECT_EQ(rest, "4");
}

TEST(PacingRule, NextPublishTime) {
    const PacingClock::time_point t0{};
    struct Case {
        double hold, minHold;
        std::size_t queued;
        std::chrono::milliseconds after;
    };
    const Case cases[] = {
        {2, 1, 0, 2000ms}, {2, 1, 1, 2000ms}, {2, 1, 2, 1000ms}, {2, 1, 9, 1000ms},
        {2, 5, 3, 2000ms}, // minHold above hold: hold
        {3, 0.5, 4, 750ms}, {3, 0.5, 10, 500ms},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                      nextPublishTime(t0, c.queued, c.hold, c.minHold) - t0),
                  c.after)
            << c.hold << " " << c.minHold << " " << c.queued;
}

// Drives the queue's decisions on a clock of the test's own and returns the
// publication times (ms from the start) with their "queued" counts.
std::vector<std::pair<std::int64_t, std::int64_t>> drain(PacingQueue& queue, PacingClock::time_point start,
                                                        int maxSteps = 100) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    PacingClock::time_point now = start;
    for (int i = 0; i < maxSteps; ++i) {
        auto step = queue.step(now);
        if (step.record) {
            out.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count(),
                             step.record->getInt("queued", -1));
        } else if (step.waitUntil) {
            now = *step.waitUntil;
        } else {
            break;
        }
    }
    return out;
}

TEST(PacingQueue, TenAtOnceDrainAtTheRule) {
    PacingQueue queue(2, 1);
    for (int i = 0; i < 10; ++i) queue.push(Json{{"n", i}});
    const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {0, 9}, {1000, 8}, {2000, 7}, {3000, 6}, {4000, 5}, {5000, 4}, {6000, 3}, {7000, 2}, {8000, 1}, {10000, 0},
    };
    EXPECT_EQ(drain(queue, PacingClock::time_point{} + 1h), expected);
}

TEST(PacingQueue, LinesFarApartGoOutAsTheyArrive) {
    PacingQueue queue(2, 1);
    PacingClock::time_point now{};
    for (int i = 0; i < 3; ++i, now += 10s) {
        queue.push(Json{{"n", i}});
        auto step = queue.step(now);
        ASSERT_TRUE(step.record) << i;
        EXPECT_EQ(step.record->getInt("n", -1), i);
        EXPECT_EQ(step.record->getInt("queued", -1), 0);
    }
    // One arriving 1 s after the last publication waits for the other second.
    queue.push(Json{{"n", 3}});
    auto step = queue.step(now - 9s);
    ASSERT_TRUE(step.waitUntil);
    EXPECT_EQ(*step.waitUntil, now - 10s + 2s);
}

TEST(PacingQueue, AFullQueueDropsItsOldest) {
    PacingQueue queue(1, 1);
    for (int i = 0; i < 1005; ++i) queue.push(Json{{"n", i}});
    EXPECT_EQ(queue.size(), PacingQueue::maxRecords);
    auto step = queue.step(PacingClock::now());
    ASSERT_TRUE(step.record);
    EXPECT_EQ(step.record->getInt("n", -1), 5);
    EXPECT_EQ(step.record->getInt("queued", -1), 999);
}

TEST(PacingQueue, TheThreadPublishesPacedAndStops) {
    PacingQueue queue(0.2, 0.1);
    std::mutex mutex;
    std::vector<std::pair<PacingClock::time_point, std::int64_t>> seen;
    // All three wait before the thread starts, so the first leaves with two behind it.
    for (int i = 0; i < 3; ++i) queue.push(Json{{"n", i}});
    std::thread pacer([&] {
        queue.run([&](Json record) {
            std::lock_guard l(mutex);
            seen.emplace_back(PacingClock::now(), record.getInt("queued", -1));
        });
    });
    const auto deadline = PacingClock::now() + 10s;
    while (PacingClock::now() < deadline) {
        {
            std::lock_guard l(mutex);
            if (seen.size() == 3) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    queue.stop();
    pacer.join();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].second, 2);
    EXPECT_EQ(seen[2].second, 0);
    // Never closer than the rule allows (later is the machine's business).
    // The times are read in the callback, after the release the rule counts
    // from: a preempted first callback reads late, so a few ms are allowed.
    EXPECT_GE(seen[1].first - seen[0].first, 90ms);
    EXPECT_GE(seen[2].first - seen[1].first, 190ms);
}

} // namespace
} // namespace qn::channel
