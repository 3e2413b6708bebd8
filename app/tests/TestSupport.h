/*
 * Gives tests whole-file reading and writing, and a view of the log that starts at a chosen
 * moment. Constructing a LogMark logs a marker line; since() fetches up to 500 recent entries and
 * returns those behind the marker, and has() and anyAtLeast() search that result.
 */
#pragma once

#include <qn/web/Log.h>

#include "qn/test/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace lumoranative::test {

using qn::test::TempFolder;

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Log lines written since the mark was taken, so a test sees only its own.
class LogMark {
public:
    LogMark() { qn::log(qn::LogLevel::info, marker()); }
    std::vector<qn::LogEntry> since() const {
        auto all = qn::recentLogEntries(500);
        // Searches from the newest entry back, because an earlier LogMark at the same address has
        // left the same text.
        auto it = std::find_if(all.rbegin(), all.rend(), [&](const qn::LogEntry& e) { return e.message == marker(); });
        if (it == all.rend()) return all;
        // base() of a reverse iterator points one past the found entry, which leaves the marker
        // itself out.
        return std::vector<qn::LogEntry>(it.base(), all.end());
    }
    bool has(qn::LogLevel level, const std::string& text) const {
        for (const auto& e : since())
            if (e.level == level && e.message == text) return true;
        return false;
    }
    bool anyAtLeast(qn::LogLevel level) const {
        for (const auto& e : since())
            if (e.level >= level) return true;
        return false;
    }

private:
    std::string marker() const { return "-- test mark " + std::to_string(reinterpret_cast<std::uintptr_t>(this)); }
};

} // namespace lumoranative::test
