#include "qn/channel/MediaCache.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include <qn/scanout/HapWriter.h>
#include <qn/web/Log.h>

#include "MediaCacheParts.h"
#include "qn/channel/LayoutPaths.h"

namespace qn::channel {

using namespace mediacache;
using web::Json;

namespace {

constexpr int kDefaultMaxDiskMB = 20480;

fs::path defaultRoot() {
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp) return fs::path(tmp) / "qn-media-cache";
    std::error_code ec;
    const fs::path system = fs::temp_directory_path(ec);
    if (ec || system.empty()) return "qn-media-cache";
    return system / "qn-media-cache";
}

// The path, size and time of a source as its key text begins.
std::string sourceFields(const fs::path& video) {
    std::error_code ec;
    fs::path full = fs::absolute(video, ec);
    if (ec) full = video;
    const std::string path = full.lexically_normal().string();
    const auto stamp = fileStamp(video);
    if (!stamp)
        return fmt::format("{}|{}|{}", path, std::numeric_limits<std::uint64_t>::max(),
                           std::numeric_limits<std::int64_t>::min());
    return fmt::format("{}|{}|{}", path, static_cast<std::uint64_t>(stamp->size), stamp->writeTime);
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isFrameName(const std::string& name) {
    if (name.size() != 8 || !name.ends_with(".png")) return false;
    return std::all_of(name.begin(), name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; });
}

struct Child {
    fs::path path;
    std::string label;
};

// The entries of "masks" then "videos", in listing order.
std::vector<Child> entryFolders(const fs::path& root) {
    std::vector<Child> children;
    for (const char* kind : {"masks", "videos"}) {
        std::error_code ec;
        fs::directory_iterator it(root / kind, ec), end;
        while (!ec && it != end) {
            children.push_back({it->path(), std::string(kind) + "/" + it->path().filename().string()});
            it.increment(ec);
        }
    }
    return children;
}

} // namespace

Json MediaCache::MaskInfo::toJson() const {
    Json json{{"state", state}};
    if (!error.empty()) json["error"] = error;
    json["key"] = key;
    json["frames"] = frames;
    json["fps"] = fps;
    json["width"] = width;
    json["height"] = height;
    json["halfWidth"] = halfWidth;
    json["halfHeight"] = halfHeight;
    json["columns"] = columns;
    json["rows"] = rows;
    json["sheetWidth"] = sheetWidth;
    json["sheetHeight"] = sheetHeight;
    json["channel"] = channel;
    return json;
}

MediaCache& MediaCache::instance() {
    static MediaCache cache;
    return cache;
}

MediaCache::MediaCache(Options options) : options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return Clock::now(); };
}

MediaCache::~MediaCache() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        if (worker.joinable()) worker.join();
}

void MediaCache::setRoot(const fs::path& root) {
    std::lock_guard lock(mutex_);
    root_ = root;
}

fs::path MediaCache::root() const {
    std::lock_guard lock(mutex_);
    return root_.empty() ? defaultRoot() : root_;
}

int MediaCache::maxDiskMB() const {
    const auto settings = loadJson(root() / "settings.json");
    if (!settings || !settings->get("maxDiskMB").isNumber()) return kDefaultMaxDiskMB;
    return static_cast<int>(settings->get("maxDiskMB").asInt(kDefaultMaxDiskMB));
}

bool MediaCache::setMaxDiskMB(int megabytes, std::string* error) {
    {
        std::lock_guard settingsLock(settingsMutex_);
        const fs::path folder = root();
        std::error_code ec;
        fs::create_directories(folder, ec);
        auto settings = loadJson(folder / "settings.json");
        Json object = settings && settings->isObject() ? *settings : Json::object();
        object["maxDiskMB"] = megabytes < 1 ? 0 : megabytes;
        if (!replaceFile(folder / "settings.json", object.dump(2), error)) return false;
    }
    evict();
    return true;
}

std::string MediaCache::hapKey(const fs::path& video) const {
    return fmt::format("videos/{:016x}", fnv1a(fmt::format("{}|{}", sourceFields(video), "hap-1")));
}

std::string MediaCache::maskKey(const fs::path& video, const std::string& channel) const {
    return fmt::format("masks/{:016x}", fnv1a(fmt::format("{}|{}|{}", sourceFields(video), channel, "mask-2")));
}

// A job for the key may have ended since the caller looked: what it left (a
// failure, a skip, the finished entry) is the answer, and no job is queued
// again. Called under mutex_.
bool MediaCache::answered(const Job& job) const {
    if (!job.folder.empty()) return false;
    const fs::path entry = (root_.empty() ? defaultRoot() : root_) / job.key;
    if (job.hap) return hapSkipped_.count(job.key) || (loadJson(entry / "info.json") && isPlainFile(entry / "clip.mov"));
    return maskFailures_.count(job.key) || loadJson(entry / "info.json");
}

void MediaCache::enqueue(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || pending_.count(job.key) || answered(job)) return;
        pending_.insert(job.key);
        const bool mask = job.folder.empty() && !job.hap;
        if (mask) {
            auto at = std::find_if(queue_.begin(), queue_.end(),
                                   [](const Job& queued) { return !queued.folder.empty() || queued.hap; });
            queue_.insert(at, std::move(job));
        } else {
            queue_.push_back(std::move(job));
        }
        for (int w = 0; w < 2; ++w)
            if (!workers_[w].joinable()) workers_[w] = std::thread([this, w] { workerLoop(w); });
    }
    wake_.notify_all();
}

void MediaCache::workerLoop(int worker) {
    const bool hapWorker = worker == 1;
    std::unique_lock lock(mutex_);
    for (;;) {
        auto mine = queue_.end();
        wake_.wait(lock, [&] {
            if (stopping_) return true;
            mine = std::find_if(queue_.begin(), queue_.end(), [&](const Job& job) { return job.hap == hapWorker; });
            return mine != queue_.end();
        });
        if (stopping_) return;
        Job job = std::move(*mine);
        queue_.erase(mine);
        currentKey_[worker] = job.key;
        lock.unlock();

        if (options_.beforeJob) options_.beforeJob(job.key);
        if (!job.folder.empty())
            scanFolder(job.folder);
        else if (job.hap)
            makeHap(job);
        else
            make(job);

        lock.lock();
        pending_.erase(job.key);
        progress_.erase(job.key);
        currentKey_[worker].clear();
        if (options_.afterJob) {
            lock.unlock();
            options_.afterJob(job.key);
            lock.lock();
        }
    }
}

bool MediaCache::isStopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void MediaCache::setProgress(const std::string& key, int frames) {
    std::lock_guard lock(mutex_);
    progress_[key] = frames;
}

void MediaCache::evict() {
    const int limitMB = maxDiskMB();
    if (limitMB < 1) return;
    const std::uint64_t limit = static_cast<std::uint64_t>(limitMB) * 1048576;
    struct Candidate {
        fs::path path;
        std::string label;
        fs::file_time_type lastUsed;
        std::uint64_t bytes;
    };
    std::vector<Candidate> candidates;
    std::uint64_t total = 0;
    for (const Child& child : entryFolders(root())) {
        const std::uint64_t bytes = folderBytes(child.path);
        total += bytes;
        if (child.label.ends_with(".part")) continue;
        candidates.push_back({child.path, child.label,
                              modifiedAt(child.path / "info.json").value_or(fs::file_time_type::min()), bytes});
    }
    if (total <= limit) return;
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.lastUsed < b.lastUsed; });
    std::set<std::string> pending;
    {
        std::lock_guard lock(mutex_);
        pending = pending_;
    }
    const auto recent = fs::file_time_type::clock::now() - kRecentUse;
    for (const Candidate& candidate : candidates) {
        if (total <= limit) break;
        if (candidate.lastUsed > recent || pending.count(candidate.label)) continue;
        std::error_code ec;
        fs::remove_all(candidate.path, ec);
        if (ec) continue;
        total -= std::min(total, candidate.bytes);
        logInfo("Media cache: {} removed (not used for the longest time; the cache is limited to {} MB)",
                candidate.label, limitMB);
    }
    if (total > limit)
        logWarn("Media cache: {} MB, more than its {} MB, but the rest was used in the last 10 minutes",
                total / 1048576, limitMB);
}

std::uint64_t MediaCache::clear(const std::string& key) {
    std::set<std::string> pending;
    {
        std::lock_guard lock(mutex_);
        pending = pending_;
        if (key.empty()) {
            maskFailures_.clear();
            hapSkipped_.clear();
        } else {
            maskFailures_.erase(key);
            hapSkipped_.erase(key);
        }
        scanRequests_.clear();
    }
    std::uint64_t freed = 0;
    for (const Child& child : entryFolders(root())) {
        if (!key.empty() && key != child.label) continue;
        if (pending.count(child.label) || child.label.ends_with(".part")) continue;
        freed += folderBytes(child.path);
        removeAll(child.path);
    }
    return freed;
}

Json MediaCache::statusJson() const {
    const fs::path folder = root();
    std::uint64_t bytes = 0;
    {
        std::error_code ec;
        fs::directory_iterator it(folder, ec), end;
        while (!ec && it != end) {
            std::error_code statError;
            if (it->is_regular_file(statError)) {
                const auto size = it->file_size(statError);
                if (!statError) bytes += size;
            }
            it.increment(ec);
        }
    }
    Json masks = Json::array();
    Json videos = Json::array();
    const auto recent = fs::file_time_type::clock::now() - kRecentUse;
    for (const Child& child : entryFolders(folder)) {
        const std::uint64_t entryBytes = folderBytes(child.path);
        bytes += entryBytes;
        if (child.label.ends_with(".part")) continue;
        const auto info = loadJson(child.path / "info.json");
        if (!info) continue;
        const bool hap = child.label.starts_with("videos/");
        const std::string source = info->getString("source", "");
        std::error_code ec;
        Json record{{"key", child.label},
                    {"source", source},
                    {"exists", fs::is_regular_file(fs::path(source), ec)},
                    {"frames", info->getInt("frames", 0)},
                    {"fps", info->getDouble("fps", 0)},
                    {"width", info->getInt("width", 0)},
                    {"height", info->getInt("height", 0)}};
        if (hap) {
            record["codec"] = info->getString("codec", "");
            record["alpha"] = info->getBool("alpha", false);
        } else {
            record["channel"] = info->getString("channel", "");
        }
        record["bytes"] = entryBytes;
        const auto used = modifiedAt(child.path / "info.json");
        record["lastUsed"] = used ? unixMs(*used) : std::int64_t{0};
        record["recent"] = used && *used > recent;
        (hap ? videos : masks).pushBack(std::move(record));
    }
    Json status{{"root", folder.string()},        {"bytes", bytes},       {"maxDiskMB", maxDiskMB()},
                {"masks", std::move(masks)},      {"videos", std::move(videos)},
                {"hap", scanout::hapAvailable()}};
    std::lock_guard lock(mutex_);
    Json skipped = Json::array();
    for (const auto& [key, skip] : hapSkipped_) skipped.pushBack(Json{{"source", skip.source}, {"reason", skip.reason}});
    status["skipped"] = std::move(skipped);
    Json working = Json::array();
    for (const std::string& key : currentKey_) {
        if (key.empty() || key.starts_with("scan:")) continue;
        const auto done = progress_.find(key);
        working.pushBack(Json{{"key", key}, {"frames", done == progress_.end() ? 0 : done->second}});
    }
    status["working"] = std::move(working);
    status["queued"] = static_cast<std::int64_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Job& job) { return job.folder.empty(); }));
    return status;
}

std::optional<fs::path> MediaCache::cacheFile(const std::string& relative) const {
    if (relative.size() < 24 || !relative.starts_with("masks/") || relative[22] != '/') return std::nullopt;
    std::string digits = relative.substr(6, 16);
    if (!std::all_of(digits.begin(), digits.end(), isHexDigit)) return std::nullopt;
    for (char& c : digits)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    const std::string name = relative.substr(23);
    const bool half = name.starts_with("half/");
    const std::string picture = half ? name.substr(5) : name;
    if (!isFrameName(picture) && (half || (name != "sheet.png" && name != "info.json"))) return std::nullopt;
    const fs::path file = root() / "masks" / digits / name;
    if (!isPlainFile(file)) return std::nullopt;
    return file;
}

} // namespace qn::channel
