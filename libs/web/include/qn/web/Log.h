#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ratio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qn {

enum class LogLevel : std::uint8_t { debug = 0, info = 1, warn = 2, error = 3 };

// System-clock time in 100-nanosecond ticks since 1970.
using LogTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
using LogTime = std::chrono::time_point<std::chrono::system_clock, LogTicks>;

struct LogEntry {
    LogTime time;
    LogLevel level = LogLevel::info;
    std::string message;
};

void log(LogLevel level, std::string_view text);
void setLogLevel(LogLevel level);
void openLogFile(const std::filesystem::path& path);
std::vector<LogEntry> recentLogEntries(std::size_t count);
std::string_view logLevelName(LogLevel level);

// "2026-03-14 09:26:53.589" in local time.
std::string formatLogTime(LogTime time);

template <typename... Args>
void logDebug(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::debug, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void logInfo(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::info, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void logWarn(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::warn, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::error, fmt::format(format, std::forward<Args>(args)...));
}

} // namespace qn
