#include "qn/channel/LumoraLog.h"

#include <algorithm>
#include <chrono>

namespace qn::channel {

void LumoraLog::add(std::string level, std::string message) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::lock_guard lock(mutex_);
    entries_.push_back(Entry{nextSeq_++, now, std::move(level), std::move(message)});
    while (entries_.size() > capacity) entries_.pop_front();
}

std::vector<LumoraLog::Entry> LumoraLog::entries(std::size_t max, std::uint64_t after) const {
    std::lock_guard lock(mutex_);
    auto first = std::find_if(entries_.begin(), entries_.end(), [after](const Entry& e) { return e.seq > after; });
    const auto qualifying = static_cast<std::size_t>(entries_.end() - first);
    if (qualifying > max) first += static_cast<std::ptrdiff_t>(qualifying - max);
    return std::vector<Entry>(first, entries_.end());
}

void LumoraLog::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

} // namespace qn::channel
