#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>

#include <qn/web/Log.h>
#include <qn/web/Text.h>

#include "MediaCacheParts.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/MediaCache.h"

namespace qn::channel {

using namespace mediacache;
using web::Json;

namespace mediacache {

namespace {

constexpr int kMaxEntries = 20000;
constexpr int kMaxDepth = 5;
constexpr std::uintmax_t kMaxHtmlBytes = 4194304;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool hasPlaceholder(std::string_view text) { return text.find('{') != std::string_view::npos; }

std::string slashes(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// A mask clip a layout names, kept only when it lies inside the folder,
// also through links; none otherwise.
std::optional<fs::path> insideMask(const fs::path& folder, const fs::path& htmlFolder, const std::string& value) {
    const fs::path full = (htmlFolder / fs::path(slashes(value))).lexically_normal();
    const fs::path relative = full.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    if (!isVideoFile(full) || !isPlainFile(full) || !staysInsideFolder(folder, full)) return std::nullopt;
    return full;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

Json emptyFolderMedia() {
    return Json{{"ndi", Json::array()}, {"streams", Json::array()}, {"files", Json::array()}, {"web", Json::array()}};
}

std::vector<std::string> findTags(std::string_view text, std::string_view marker) {
    std::vector<std::string> tags;
    for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
        const std::size_t end = text.find('>', at);
        if (end == std::string_view::npos) break;
        tags.emplace_back(text.substr(at, end - at));
    }
    return tags;
}

std::vector<std::string> attributeValues(std::string_view text, std::string_view name) {
    std::vector<std::string> values;
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        std::size_t i = at + name.size();
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size() || text[i] != '=') continue;
        ++i;
        while (i < text.size() && isBlank(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
        const std::size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos) continue;
        values.emplace_back(text.substr(i + 1, close - i - 1));
    }
    return values;
}

std::string firstAttribute(std::string_view text, std::string_view name) {
    auto values = attributeValues(text, name);
    return values.empty() ? std::string() : std::move(values.front());
}

FolderScan scanLayouts(const fs::path& folder) {
    std::set<std::string> ndi, files, web;
    std::set<std::pair<std::string, std::string>> streams;
    std::set<fs::path> videos, masks;

    auto scanText = [&](const std::string& text, const fs::path& htmlFolder) {
        for (const std::string& tag : findTags(text, "<lu-video")) {
            std::string reference = firstAttribute(tag, " src");
            if (reference.empty()) {
                const std::string filename = firstAttribute(tag, " filename");
                const std::string path = firstAttribute(tag, " path");
                reference = path.empty() ? filename : path + "/" + filename;
            }
            if (reference.empty() || hasPlaceholder(reference) || reference.find("://") != std::string::npos) continue;
            // Read as the media layers read it; links are not copied.
            const auto full = layoutMediaFile(folder, htmlFolder, reference);
            if (full && isVideoFile(*full) && isPlainFile(*full)) {
                files.insert(full->lexically_relative(folder.lexically_normal()).generic_string());
                videos.insert(*full);
            }
        }
        for (const std::string& tag : findTags(text, "<lu-ndi")) {
            const std::string source = firstAttribute(tag, " source");
            const std::string machine = firstAttribute(tag, " machine");
            if (source.empty() || hasPlaceholder(source) || hasPlaceholder(machine)) continue;
            ndi.insert(machine.empty() ? source : machine + " (" + source + ")");
        }
        for (const std::string& tag : findTags(text, "<lu-stream")) {
            const std::string url = firstAttribute(tag, " src");
            const std::string transport = firstAttribute(tag, " transport");
            if (url.find("://") == std::string::npos || hasPlaceholder(url)) continue;
            streams.emplace(url, transport.empty() ? "tcp" : transport);
        }
        for (const std::string& tag : findTags(text, "<iframe")) {
            const std::string url = firstAttribute(tag, " src");
            if ((url.starts_with("http://") || url.starts_with("https://")) && !hasPlaceholder(url)) web.insert(url);
        }
        std::vector<std::string> maskValues = attributeValues(text, "data-mask");
        for (const std::string& tag : findTags(text, "<lu-mask"))
            for (std::string& value : attributeValues(tag, " src")) maskValues.push_back(std::move(value));
        for (const std::string& value : maskValues) {
            if (value.empty() || value.find(':') != std::string::npos || hasPlaceholder(value)) continue;
            if (const auto full = insideMask(folder, htmlFolder, value)) masks.insert(*full);
        }
    };

    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
    int seen = 0;
    for (; !ec && it != end; it.increment(ec)) {
        if (++seen > kMaxEntries) break;
        if (it.depth() > kMaxDepth) continue;
        std::error_code statError;
        const fs::file_status link = it->symlink_status(statError);
        if (statError) continue;
        if (fs::is_directory(link)) {
            if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
            continue;
        }
        const std::string ext = toLower(it->path().extension().string());
        if (ext != ".html" && ext != ".htm") continue;
        if (fs::is_symlink(link) && !staysInsideFolder(folder, it->path())) continue;
        if (!fs::is_regular_file(it->path(), statError)) continue;
        const auto size = fs::file_size(it->path(), statError);
        if (statError || size > kMaxHtmlBytes) continue;
        scanText(readText(it->path()), it->path().parent_path());
    }

    FolderScan scan;
    Json ndiList = Json::array(), streamList = Json::array(), fileList = Json::array(), webList = Json::array();
    for (const auto& name : ndi) ndiList.pushBack(name);
    for (const auto& [url, transport] : streams) streamList.pushBack(Json{{"url", url}, {"transport", transport}});
    for (const auto& file : files) fileList.pushBack(file);
    for (const auto& url : web) webList.pushBack(url);
    scan.media = Json{{"ndi", std::move(ndiList)},
                      {"streams", std::move(streamList)},
                      {"files", std::move(fileList)},
                      {"web", std::move(webList)}};
    scan.videos.assign(videos.begin(), videos.end());
    scan.masks.assign(masks.begin(), masks.end());
    return scan;
}

} // namespace mediacache

void MediaCache::requestScan(const fs::path& folder) {
    if (folder.empty()) return;
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = options_.now();
        const auto last = scanRequests_.find(folder);
        if (last != scanRequests_.end() && now - last->second <= std::chrono::nanoseconds(29'999'999'999)) return;
        scanRequests_[folder] = now;
    }
    enqueue(Job{{}, "", "scan:" + folder.string(), folder, false});
}

Json MediaCache::folderMedia(const fs::path& folder) const {
    std::lock_guard lock(mutex_);
    const auto found = folderResults_.find(folder);
    return found == folderResults_.end() ? emptyFolderMedia() : found->second;
}

void MediaCache::scanFolder(const fs::path& folder) {
    FolderScan scan = scanLayouts(folder);
    {
        std::lock_guard lock(mutex_);
        folderResults_[folder] = std::move(scan.media);
    }
    auto nearLimit = [this](int* limitMB) {
        *limitMB = maxDiskMB();
        return *limitMB >= 1 && folderBytes(root()) > static_cast<std::uint64_t>(*limitMB) * 8388608 / 10;
    };
    int limitMB = 0;
    for (const fs::path& mask : scan.masks) {
        if (nearLimit(&limitMB)) {
            logInfo("Media cache: near its {} MB, the folder's other mask clips are made when a layout needs them",
                    limitMB);
            break;
        }
        maskInfo(mask, "");
    }
    for (const fs::path& video : scan.videos) {
        if (nearLimit(&limitMB)) break;
        hapCopy(video);
    }
}

} // namespace qn::channel
