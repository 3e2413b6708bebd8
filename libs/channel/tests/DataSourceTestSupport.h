/*
 * Helpers for tests that run data sources: polling for a condition, a temporary directory with
 * files replaced in one step, a record of what a subscriber received, and the log lines since a
 * given moment. Deliveries and LogLines start recording when constructed, so create them before
 * the action under test.
 */
#pragma once

#include <qn/channel/DataSources.h>
#include <qn/web/Json.h>
#include <qn/web/Log.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace qn::channel::test {

using qn::web::Json;

// Polls every 5 ms until the predicate holds or the time is up. The final call catches a change
// during the last sleep and means that a timeout of 0 still checks once.
template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class TempDir {
public:
    TempDir() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("qn-sources-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        // With an error code remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        // Whole or not at all: a watching source never sees it half written.
        const auto file = path_ / name;
        const auto part = path_ / (name + ".part");
        // The stream is a temporary, closed at the end of this statement, so the bytes are written
        // out before the rename.
        std::ofstream(part, std::ios::binary | std::ios::trunc) << bytes;
        std::filesystem::rename(part, file);
        return file;
    }

private:
    std::filesystem::path path_;
};

// Everything the notifier handed one subscriber.
class Deliveries {
public:
    // The callback captures this object, so the destructor unsubscribes it. The sources must
    // outlive it.
    explicit Deliveries(DataSources& sources) : sources_(sources) {
        id_ = sources.subscribe([this](const Json& changes) {
            std::lock_guard l(mutex_);
            calls_.push_back(changes);
        });
    }
    ~Deliveries() { sources_.unsubscribe(id_); }
    std::vector<Json> calls() const {
        std::lock_guard l(mutex_);
        return calls_;
    }
    // True once some call carried this member with exactly this value.
    bool saw(const std::string& name, const Json& value) const {
        std::lock_guard l(mutex_);
        for (const auto& call : calls_)
            for (const auto& [key, member] : call.members())
                if (key == name && member == value) return true;
        return false;
    }

private:
    DataSources& sources_;
    int id_ = 0;
    mutable std::mutex mutex_;
    std::vector<Json> calls_;
};

// Log lines written since the mark.
class LogLines {
public:
    LogLines() { qn::log(qn::LogLevel::info, marker()); }
    std::vector<std::string> since() const {
        std::vector<std::string> lines;
        bool after = false;
        for (const auto& entry : qn::recentLogEntries(2000)) {
            if (entry.message == marker()) {
                after = true;
                // The marker is made from the object's address, which a later object can reuse, so
                // only lines after the latest marker count. If the marker is no longer among the
                // 2000 entries, the result is empty.
                lines.clear();
                continue;
            }
            if (after) lines.push_back(entry.message);
        }
        return lines;
    }
    bool has(const std::string& line) const {
        for (const auto& l : since())
            if (l == line) return true;
        return false;
    }

private:
    std::string marker() const { return "-- mark " + std::to_string(reinterpret_cast<std::uintptr_t>(this)); }
};

// Refused settings give a default configuration without any message, so a mistake in the JSON
// shows up only in later checks.
inline DataSourceConfig sourceConfig(const std::string& json) {
    std::string error;
    auto c = parseDataSourceConfig(*Json::parse(json), DataSourceConfig{}, &error);
    return c.value_or(DataSourceConfig{});
}

} // namespace qn::channel::test
