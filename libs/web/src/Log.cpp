#include "qn/web/Log.h"

#include "linux/ConsoleWrite.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>
#include <unistd.h>

namespace qn {

namespace {

constexpr std::size_t keptEntries = 500;

struct Logger {
    std::mutex mutex;
    LogLevel minimum = LogLevel::info;
    std::FILE* file = nullptr;
    std::deque<LogEntry> ring;
};

Logger& logger() {
    static Logger* instance = new Logger; // lives until exit, never destroyed
    return *instance;
}

std::FILE* openForAppend(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "a");
}

} // namespace

std::string formatLogTime(LogTime time) {
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(time);
    auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
    const auto millis = (ms - seconds).count();
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[40];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{}.{:03}", std::string_view(buffer, n), millis);
}

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::warn: return "warn";
    case LogLevel::error: return "error";
    }
    return "info";
}

void log(LogLevel level, std::string_view text) {
    const auto now = std::chrono::time_point_cast<LogTicks>(std::chrono::system_clock::now());
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    if (level < l.minimum) return;
    const std::string line = fmt::format("{} [{}] {}\n", formatLogTime(now), logLevelName(level), text);
    std::FILE* console = level <= LogLevel::info ? stdout : stderr;
    writeToConsole(console, line);
    if (l.file) writeToConsole(l.file, line);
    l.ring.push_back(LogEntry{now, level, std::string(text)});
    if (l.ring.size() > keptEntries) l.ring.pop_front();
}

void setLogLevel(LogLevel level) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    l.minimum = level;
}

void openLogFile(const std::filesystem::path& path) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    if (l.file) {
        std::fclose(l.file);
        l.file = nullptr;
    }
    std::error_code ignored;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
    l.file = openForAppend(path);
    if (l.file) return;
    const auto fallback =
        path.parent_path() / fmt::format("{}-{}{}", path.stem().string(), ::getpid(), path.extension().string());
    l.file = openForAppend(fallback);
    std::fprintf(stderr, "Log file %s is not writable, logging to %s\n", path.c_str(),
                 l.file ? fallback.c_str() : "(console only)");
    std::fflush(stderr);
}

std::vector<LogEntry> recentLogEntries(std::size_t count) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    const std::size_t n = std::min(count, l.ring.size());
    return std::vector<LogEntry>(l.ring.end() - static_cast<std::ptrdiff_t>(n), l.ring.end());
}

} // namespace qn
