#include "qn/channel/LumoraFiles.h"

#include <qn/web/HttpRange.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "qn/channel/BeneathOpen.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/MediaCache.h"
#include "qn/channel/MimeType.h"
#include "qn/channel/XamlPages.h"
#include "qn/web/Text.h"

namespace qn::channel {

namespace fs = std::filesystem;
using web::HttpResponse;

namespace {

constexpr std::string_view kPrefix = "/lumora/";
constexpr std::string_view kLayouts = "/layouts/";
constexpr const char* kNoCache = "no-cache";
constexpr const char* kCachePrefix = "/lumora/cache/";
// An open range ("bytes=N-") of a large file gets at most this much per
// answer; players ask on from where the answer ended.
constexpr std::uint64_t kOpenRangeBytes = 16u << 20;

// The one range of a Range header, read as the server's own range step reads
// it; an open range is cut to kOpenRangeBytes.
std::optional<web::ByteRange> parseRange(std::string_view header, std::uint64_t size) {
    auto range = web::parseByteRange(header, size);
    if (range && range->openEnded && range->satisfiable && range->last - range->first >= kOpenRangeBytes)
        range->last = range->first + kOpenRangeBytes - 1;
    return range;
}

// A layout folder file as an answer: the whole file, or the asked range read
// from the file alone. None when it cannot be read.
std::optional<HttpResponse> fileAnswer(const OpenedFile& file, std::string contentType, std::string_view rangeHeader) {
    const std::uint64_t size = file.size;
    HttpResponse answer;
    answer.contentType = std::move(contentType);
    answer.headers.emplace_back("Cache-Control", kNoCache);
    const auto range = rangeHeader.empty() ? std::nullopt : parseRange(rangeHeader, size);
    if (!range) {
        if (!readBytesAt(file.fd.get(), 0, size, answer.body)) return std::nullopt;
        return answer;
    }
    if (!range->satisfiable) {
        HttpResponse refused = HttpResponse::error(416, "range not satisfiable");
        refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        return refused;
    }
    if (!readBytesAt(file.fd.get(), range->first, range->last - range->first + 1, answer.body)) return std::nullopt;
    answer.status = 206;
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    answer.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, size));
    return answer;
}

HttpResponse pageAnswer(std::string body) {
    HttpResponse answer;
    answer.contentType = "text/html; charset=utf-8";
    answer.headers.emplace_back("Cache-Control", kNoCache);
    answer.body = std::move(body);
    return answer;
}

// The file as it is named on disk (also in another letter case), opened
// when it is a regular file that stays inside the folder.
struct LayoutFile {
    fs::path relative;
    OpenedFile file;
};
std::optional<LayoutFile> layoutFile(const BeneathFolder& folder, const fs::path& relative) {
    auto found = folder.findCaseBlind(relative);
    if (!found) return std::nullopt;
    auto file = folder.openRegular(*found);
    if (!file) return std::nullopt;
    return LayoutFile{std::move(*found), std::move(*file)};
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

std::optional<HttpResponse> serveLayoutFile(const LumoraHost& host, const std::string& path,
                                            std::string_view rangeHeader) {
    if (!path.starts_with(kPrefix)) return std::nullopt;
    const std::size_t idEnd = path.find('/', kPrefix.size());
    if (idEnd == std::string::npos || path.compare(idEnd, kLayouts.size(), kLayouts) != 0) return std::nullopt;
    const std::string id = path.substr(kPrefix.size(), idEnd - kPrefix.size());
    const auto channel = host.channel(id);
    if (!channel) return std::nullopt;
    const ChannelConfig config = channel->config();
    if (!isLumoraChannel(config)) return std::nullopt;

    const std::string rel = path.substr(idEnd + kLayouts.size());
    const auto relative = relativeLayoutPath(rel);
    if (!relative) return std::nullopt;
    const fs::path folder = host.layoutsFolder(config);
    const std::string relLower = toLower(rel);
    const BeneathFolder beneath(folder);

    if (const auto file = layoutFile(beneath, *relative))
        if (auto answer = fileAnswer(file->file, mimeType(relLower), rangeHeader)) return answer;

    if (!endsWith(relLower, ".html") && !endsWith(relLower, ".htm")) return std::nullopt;

    fs::path xamlName = *relative;
    xamlName.replace_extension(".xaml");
    if (const auto xaml = layoutFile(beneath, xamlName)) {
        const fs::path full = folder / xaml->relative;
        return pageAnswer(xamlLayoutPage(full.filename().string()) + sourcesComment({}, {full.parent_path()}, ".xaml"));
    }

    if (!host.scenePage) return std::nullopt;
    for (const auto& [output, scene] : designerScenes(folder)) {
        if (toLower(output.generic_string()) != relLower) continue;
        const std::string url = path.substr(0, idEnd + kLayouts.size()) + scene.generic_string();
        return pageAnswer(host.scenePage(escapeUrlAttribute(url)) +
                          sourcesComment({folder / scene, folder / "designer" / "project.json"},
                                         {folder / "designer" / "components"}, ".json"));
    }
    return std::nullopt;
}

std::optional<HttpResponse> serveLumoraFile(const std::string& path) {
    if (!path.starts_with(kPrefix)) return std::nullopt;
    if (path.starts_with(kCachePrefix)) {
        const auto file = MediaCache::instance().cacheFile(path.substr(std::string_view(kCachePrefix).size()));
        if (!file) return std::nullopt;
        std::ifstream in(*file, std::ios::binary);
        if (!in) return std::nullopt;
        HttpResponse answer;
        answer.contentType = mimeType(toLower(file->filename().string()));
        // A cache path names one version of its source: it never changes.
        answer.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
        answer.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return answer;
    }
    for (const RuntimeAsset* asset = runtimeAssetTable(); asset->path; ++asset) {
        if (path != asset->path) continue;
        HttpResponse answer;
        answer.contentType = mimeType(path);
        answer.headers.emplace_back("Cache-Control", kNoCache);
        answer.body.assign(reinterpret_cast<const char*>(asset->data), asset->size);
        return answer;
    }
    return std::nullopt;
}

std::string_view runtimeAsset(std::string_view path) {
    for (const RuntimeAsset* asset = runtimeAssetTable(); asset->path; ++asset)
        if (path == asset->path) return {reinterpret_cast<const char*>(asset->data), asset->size};
    return {};
}

} // namespace qn::channel
