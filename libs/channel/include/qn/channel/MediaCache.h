#pragma once

// The process-wide store of media derived from layout folders: HAP copies of
// videos costly to decode, mask sprite sheets, and (in memory) the media
// lists of layout folders. Lookups never wait for the work: they find a
// finished entry or queue a job for one of the two workers.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <qn/web/Json.h>

namespace qn::channel {

class MediaCache {
public:
    using Clock = std::chrono::steady_clock;

    // What a test may change; the program uses the defaults.
    struct Options {
        std::function<Clock::time_point()> now; // the steady clock of the scan rule
        // Runs on the worker before each job, with its key.
        std::function<void(const std::string& key)> beforeJob;
        std::function<void(const std::string& key)> afterJob;
        // A mask job keeps every cell in memory until its sheet is built.
        std::uint64_t maxMaskCellBytes = 1ULL << 30;
    };

    struct MaskInfo {
        std::string state; // "ready", "working" or "failed"
        std::string error;
        std::string key;
        int frames = 0;
        double fps = 0;
        int width = 0, height = 0, halfWidth = 0, halfHeight = 0;
        int columns = 0, rows = 0, sheetWidth = 0, sheetHeight = 0;
        std::string channel;
        web::Json toJson() const;
    };

    struct Job {
        std::filesystem::path source;
        std::string channel;
        std::string key;
        std::filesystem::path folder;
        bool hap = false;
    };

    static MediaCache& instance();

    MediaCache() : MediaCache(Options{}) {}
    explicit MediaCache(Options options);
    MediaCache(const MediaCache&) = delete;
    MediaCache& operator=(const MediaCache&) = delete;
    ~MediaCache();

    void setRoot(const std::filesystem::path& root);
    std::filesystem::path root() const;

    // Stores the limit (below 1: none) and evicts; false with the reason
    // when "settings.json" cannot be written, the old limit then holds.
    bool setMaxDiskMB(int megabytes, std::string* error = nullptr);
    int maxDiskMB() const;

    web::Json statusJson() const;
    std::uint64_t clear(const std::string& key);
    std::optional<std::filesystem::path> cacheFile(const std::string& relative) const;

    std::optional<std::filesystem::path> hapCopy(const std::filesystem::path& video);
    std::string hapState(const std::filesystem::path& video);
    MaskInfo maskInfo(const std::filesystem::path& video, const std::string& channel);

    void requestScan(const std::filesystem::path& folder);
    web::Json folderMedia(const std::filesystem::path& folder) const;

    std::string hapKey(const std::filesystem::path& video) const;
    std::string maskKey(const std::filesystem::path& video, const std::string& channel) const;

private:
    void enqueue(Job job);
    bool answered(const Job& job) const;
    void workerLoop(int worker);
    void evict();
    void makeHap(const Job& job);
    void make(const Job& job);
    void scanFolder(const std::filesystem::path& folder);
    void skipHap(const Job& job, const std::string& reason);
    bool isStopping();
    void setProgress(const std::string& key, int frames);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::filesystem::path root_;
    std::deque<Job> queue_;
    std::set<std::string> pending_;
    std::map<std::string, std::string> maskFailures_;
    std::map<std::string, int> progress_;
    struct Skipped {
        std::string source, reason;
    };
    std::map<std::string, Skipped> hapSkipped_;
    std::map<std::filesystem::path, Clock::time_point> scanRequests_;
    std::map<std::filesystem::path, web::Json> folderResults_;
    std::string currentKey_[2];
    std::thread workers_[2];
    bool stopping_ = false;
    std::mutex settingsMutex_; // one settings write at a time
};

} // namespace qn::channel
