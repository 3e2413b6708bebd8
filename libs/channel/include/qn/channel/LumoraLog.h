#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace qn::channel {

// The channel's log ring of the client-program server; outlives restarts of
// the server. Sequence numbers are never reused, not even after clear().
class LumoraLog {
public:
    struct Entry {
        std::uint64_t seq = 0;
        std::int64_t time = 0; // ms since 1970 UTC
        std::string level;
        std::string message;
    };

    static constexpr std::size_t capacity = 2000;

    void add(std::string level, std::string message);
    // Entries with seq > after, oldest first; the newest `max` of them.
    std::vector<Entry> entries(std::size_t max, std::uint64_t after) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
    std::uint64_t nextSeq_ = 1;
};

} // namespace qn::channel
