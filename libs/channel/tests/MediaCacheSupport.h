#pragma once

// Cache folders, entries with chosen last uses, clips from the ffmpeg CLI.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../../web/tests/HttpTestSupport.h"
#include "qn/channel/MediaCache.h"
#include "qn/test/TempFolder.h"
#include "qn/test/Wait.h"
#include "qn/web/Log.h"

namespace cachetest {

namespace fs = std::filesystem;
using qn::test::TempFolder;
using qn::test::waitUntil;

inline void writeBytes(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

inline std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a file's modification time to `minutesAgo` before now.
inline void setAge(const fs::path& file, int minutesAgo) {
    const auto when = std::chrono::system_clock::now() - std::chrono::minutes(minutesAgo);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// A finished entry of `bytes` in all, last used `minutesAgo`.
inline void makeEntry(const fs::path& root, const std::string& label, std::size_t bytes, int minutesAgo,
                      const std::string& info = "{}") {
    writeBytes(root / label / "info.json", info);
    writeBytes(root / label / "data", std::string(bytes - info.size(), 'x'));
    setAge(root / label / "info.json", minutesAgo);
}

// True when a log line with this exact text was written since `since`.
inline int countLog(const std::string& text, qn::LogTime since) {
    int n = 0;
    for (const auto& entry : qn::recentLogEntries(500))
        if (entry.time >= since && entry.message == text) ++n;
    return n;
}

inline qn::LogTime logNow() {
    return std::chrono::time_point_cast<qn::LogTicks>(std::chrono::system_clock::now());
}

inline bool makeClip(const std::vector<std::string>& args, const fs::path& out) {
    std::vector<std::string> command{"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
    command.insert(command.end(), args.begin(), args.end());
    command.push_back(out.string());
    fs::create_directories(out.parent_path());
    return qn::web::test::runProgram(command, 120000).exitCode == 0;
}

// Holds chosen jobs on their worker until released, and records the order
// in which the workers took every job.
class JobGate {
public:
    qn::channel::MediaCache::Options options(std::function<qn::channel::MediaCache::Clock::time_point()> now = {}) {
        qn::channel::MediaCache::Options o;
        o.now = std::move(now);
        o.beforeJob = [this](const std::string& key) {
            std::unique_lock lock(mutex_);
            taken_.push_back(key);
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !held_.count(key) && !holdAll_; });
        };
        o.afterJob = [this](const std::string& key) {
            std::lock_guard lock(mutex_);
            done_.push_back(key);
        };
        return o;
    }
    // How many jobs of this key have finished.
    std::size_t doneCount(const std::string& key) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(done_.begin(), done_.end(), key));
    }
    void hold(const std::string& key) {
        std::lock_guard lock(mutex_);
        held_.insert(key);
    }
    void holdAll(bool on) {
        std::lock_guard lock(mutex_);
        holdAll_ = on;
        changed_.notify_all();
    }
    void release(const std::string& key) {
        std::lock_guard lock(mutex_);
        held_.erase(key);
        changed_.notify_all();
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    bool waitTaken(std::size_t count, int timeoutMs = 20000) {
        return waitUntil([&] { return taken().size() >= count; }, timeoutMs);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<std::string> held_;
    bool holdAll_ = false;
    std::vector<std::string> taken_;
    std::vector<std::string> done_;
};

// True once nothing is queued or worked on.
inline bool idle(qn::channel::MediaCache& cache) {
    const auto status = cache.statusJson();
    return status.get("queued").asInt(-1) == 0 && status.get("working").size() == 0;
}

} // namespace cachetest
