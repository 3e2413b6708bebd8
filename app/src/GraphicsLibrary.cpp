#include "lumoranative/GraphicsLibrary.h"

#include "lumoranative/TextConversion.h"

#include <qn/channel/MimeType.h>
#include <qn/web/Log.h>
#include <qn/web/Text.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>

#include <sys/stat.h>

namespace lumoranative {

namespace fs = std::filesystem;
using qn::web::Json;

namespace {

constexpr std::string_view manifestEnding = ".ograf.json";
constexpr std::int64_t rescanIntervalNs = 1000000000;

bool endsWith(std::string_view text, std::string_view ending) {
    return text.size() >= ending.size() && text.substr(text.size() - ending.size()) == ending;
}

std::string asciiLower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::string withoutLeadingDotSlash(std::string text) {
    while (text.rfind("./", 0) == 0) text.erase(0, 2);
    return text;
}

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One path element as UTF-16 code units; bytes that are no UTF-8 count as
// the code point of their value.
std::u16string utf16Units(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t cp = b;
        std::size_t length = 1;
        if (b >= 0xF0 && b < 0xF8) cp = b & 0x07u, length = 4;
        else if (b >= 0xE0) cp = b & 0x0Fu, length = 3;
        else if (b >= 0xC0) cp = b & 0x1Fu, length = 2;
        bool valid = length == 1 || i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            valid = (c & 0xC0u) == 0x80u;
            cp = (cp << 6) | (c & 0x3Fu);
        }
        if (!valid || b >= 0xF8 || (b >= 0x80 && b < 0xC0)) {
            cp = b;
            length = 1;
        }
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FFu)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) out.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

} // namespace

bool utf16PathLess(const std::string& a, const std::string& b) {
    const auto ea = elements(a);
    const auto eb = elements(b);
    for (std::size_t i = 0; i < ea.size() && i < eb.size(); ++i) {
        if (ea[i] == eb[i]) continue;
        return utf16Units(ea[i]) < utf16Units(eb[i]);
    }
    return ea.size() < eb.size();
}

std::string templateName(const GraphicsLibrary::Graphic& graphic) {
    const std::string& path = graphic.manifestPath;
    return path.size() <= manifestEnding.size() ? path : path.substr(0, path.size() - manifestEnding.size());
}

std::string percentEncode(const std::string& text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '/' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0Fu]);
        }
    }
    return out;
}

std::string imageMimeType(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : asciiLower(fileName.substr(dot + 1));
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "webp") return "image/webp";
    return "application/octet-stream";
}

void GraphicsLibrary::setFolder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    if (folder == folder_) return;
    folder_ = folder;
    ++generation_;
    graphics_.clear();
    cache_.clear();
    scanned_ = false;
    entriesBoundLogged_ = false;
    depthBoundLogged_ = false;
}

fs::path GraphicsLibrary::folder() {
    std::lock_guard lock(mutex_);
    return folder_;
}

std::vector<GraphicsLibrary::Graphic> GraphicsLibrary::list() {
    const auto lock = scannedList();
    return graphics_;
}

std::optional<GraphicsLibrary::Graphic> GraphicsLibrary::find(const std::string& id) {
    const auto lock = scannedList();
    for (const auto& graphic : graphics_)
        if (graphic.id == id) return graphic;
    return std::nullopt;
}

std::optional<GraphicsLibrary::Graphic> GraphicsLibrary::findByTemplateName(const std::string& name) {
    std::string wanted = asciiLower(name);
    std::replace(wanted.begin(), wanted.end(), '\\', '/');
    if (endsWith(wanted, manifestEnding)) wanted.resize(wanted.size() - manifestEnding.size());
    const auto lock = scannedList();
    for (const auto& graphic : graphics_)
        if (asciiLower(templateName(graphic)) == wanted) return graphic;
    for (const auto& graphic : graphics_)
        if (asciiLower(graphic.id) == wanted) return graphic;
    return std::nullopt;
}

std::string GraphicsLibrary::moduleUrl(const Graphic& graphic) {
    const std::string main = withoutLeadingDotSlash(graphic.manifest.getString("main", ""));
    return "/graphics/" + percentEncode(graphic.folderPrefix + main);
}

std::unique_lock<std::mutex> GraphicsLibrary::scannedList() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The pause counts from the end of a scan, so a folder that takes
        // long to walk is not walked over and over.
        if (scanned_ && steadyNs() - lastScanNs_ < rescanIntervalNs) return lock;
        if (walking_ != generation_) {
            scan(lock);
            continue; // the folder may have changed during the walk
        }
        if (scanned_) return lock; // another lookup walks: the last list meanwhile
        scanEnded_.wait(lock);     // the first walk of this folder: nothing to answer from yet
    }
}

void GraphicsLibrary::scan(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t generation = generation_;
    const fs::path folder = folder_;
    const std::map<std::string, CacheEntry> oldCache = std::move(cache_);
    cache_.clear();
    walking_ = generation;
    const auto walkEnded = [&] {
        if (walking_ == generation) walking_ = 0;
        scanEnded_.notify_all();
    };
    lock.unlock();
    ScanResult result;
    try {
        result = walk(folder, oldCache, generation);
    } catch (...) {
        lock.lock();
        walkEnded();
        throw;
    }
    lock.lock();
    walkEnded();
    if (generation != generation_) return; // of a folder no longer set

    graphics_ = std::move(result.graphics);
    cache_ = std::move(result.cache);
    scanned_ = true;
    lastScanNs_ = steadyNs();
    if (result.entriesBound && !entriesBoundLogged_) {
        entriesBoundLogged_ = true;
        qn::logWarn("OGraf: the graphics folder {} holds more than {} files and folders; only the graphics found "
                    "before them are listed",
                    pathUtf8(folder), limits_.maxEntries);
    }
    if (result.depthBound && !depthBoundLogged_) {
        depthBoundLogged_ = true;
        qn::logWarn("OGraf: the graphics folder {} has folders more than {} levels deep; their graphics are not listed",
                    pathUtf8(folder), limits_.maxDepth);
    }
}

GraphicsLibrary::ScanResult GraphicsLibrary::walk(const fs::path& folder,
                                                  const std::map<std::string, CacheEntry>& oldCache,
                                                  std::uint64_t generation) const {
    ScanResult result;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return result;

    struct Found {
        fs::path path;
        bool link = false;
        std::vector<std::u16string> key; // the sort key: elements as UTF-16
    };
    std::vector<Found> found;
    // Level by level, so that a bound leaves out the deepest parts first and
    // the graphics near the top are always found.
    std::deque<std::pair<fs::path, int>> folders{{folder, 0}}; // a folder and how deep its entries lie
    std::uint64_t entries = 0;
    bool walkFailed = false;
    while (!folders.empty() && !walkFailed && !result.entriesBound) {
        const auto [current, depth] = std::move(folders.front());
        folders.pop_front();
        fs::directory_iterator it(current, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (generation_ != generation) return {}; // the folder changed: this walk is dropped
            if (++entries > limits_.maxEntries) {
                result.entriesBound = true;
                break;
            }
            std::error_code typeError;
            if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
                if (depth < limits_.maxDepth)
                    folders.emplace_back(it->path(), depth + 1);
                else
                    result.depthBound = true;
                continue;
            }
            if (!it->is_regular_file(typeError)) continue;
            if (!endsWith(pathUtf8(it->path().filename()), manifestEnding)) continue;
            Found f;
            f.path = it->path();
            f.link = it->is_symlink(typeError);
            const std::string walkRelative = pathUtf8(f.path.lexically_relative(folder));
            for (const auto part : elements(walkRelative)) f.key.push_back(utf16Units(part));
            found.push_back(std::move(f));
        }
        walkFailed = static_cast<bool>(ec); // ends the walk with what was found so far
    }
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.key < b.key; });

    std::error_code canonicalError;
    const fs::path canonicalFolder = fs::canonical(folder, canonicalError);
    const qn::channel::BeneathFolder root(folder);
    for (const auto& manifestFile : found) {
        const fs::path& path = manifestFile.path;
        // Directory links are not walked into, so only a manifest that is
        // itself a link can lie elsewhere than its walk path says.
        std::string relative;
        std::error_code weakError;
        const fs::path canonicalPath =
            manifestFile.link ? fs::weakly_canonical(path, weakError) : canonicalFolder / path.lexically_relative(folder);
        if (!canonicalError && !weakError) {
            relative = pathUtf8(canonicalPath.lexically_relative(canonicalFolder));
            std::replace(relative.begin(), relative.end(), '\\', '/');
        }
        struct stat info {};
        const bool statted = ::stat(path.c_str(), &info) == 0;
        const std::int64_t modified =
            statted ? static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000 : 0;
        const std::uint64_t size =
            statted ? static_cast<std::uint64_t>(info.st_size) : std::numeric_limits<std::uint64_t>::max();

        CacheEntry entry;
        bool loadedNow = false;
        if (const auto old = oldCache.find(relative); old != oldCache.end() && old->second.modified == modified) {
            entry = old->second;
        } else {
            entry.modified = modified;
            entry.graphic = loadManifest(root, path.lexically_relative(folder), relative, modified, size);
            loadedNow = true;
        }
        if (entry.graphic) {
            const bool taken = std::any_of(result.graphics.begin(), result.graphics.end(),
                                           [&](const Graphic& g) { return g.id == entry.graphic->id; });
            if (!taken)
                result.graphics.push_back(*entry.graphic);
            else if (loadedNow)
                qn::logWarn("OGraf: {} has the id '{}' of another graphic, skipped", relative, entry.graphic->id);
        }
        result.cache[relative] = std::move(entry);
    }
    return result;
}

std::optional<GraphicsLibrary::Graphic> GraphicsLibrary::loadManifest(const qn::channel::BeneathFolder& root,
                                                                      const fs::path& inside,
                                                                      const std::string& relative,
                                                                      std::int64_t modified, std::uint64_t size) {
    std::string bytes;
    std::string parseError = "the file cannot be read";
    std::optional<Json> parsed;
    if (const auto file = root.openRegular(inside); file && qn::channel::readBytesAt(file->fd.get(), 0, file->size, bytes)) {
        parseError.clear();
        parsed = Json::parse(bytes, &parseError);
    }
    if (!parsed || !parsed->isObject()) {
        qn::logWarn("OGraf: {} is not valid JSON: {}", relative, parsed ? std::string() : parseError);
        return std::nullopt;
    }
    const std::string id = parsed->getString("id", "");
    const std::string name = parsed->getString("name", "");
    const std::string main = parsed->getString("main", "");
    if (id.empty() || id.find('/') != std::string::npos || name.empty() || main.empty()) {
        qn::logWarn("OGraf: {} has no valid id, name or main, skipped", relative);
        return std::nullopt;
    }
    if (parsed->getString("$schema", "").find("ograf") == std::string::npos)
        qn::logWarn("OGraf: {} has no OGraf $schema, loaded anyway", relative);
    Graphic graphic;
    graphic.id = id;
    graphic.manifestPath = relative;
    const std::size_t slash = relative.rfind('/');
    graphic.folderPrefix = slash == std::string::npos ? "" : relative.substr(0, slash + 1);
    graphic.manifest = std::move(*parsed);
    graphic.modified = modified;
    graphic.size = size;
    return graphic;
}

std::optional<fs::path> GraphicsLibrary::checkedPath(const fs::path& folder, const std::string& relative) {
    if (relative.find("..") != std::string::npos) return std::nullopt;
    if (relative.empty() || relative[0] == '/' || relative[0] == '\\') return std::nullopt;
    if (relative.find('\0') != std::string::npos) return std::nullopt;
    const fs::path path = utf8Path(relative);
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) return std::nullopt;
    if (folder.empty()) return std::nullopt;
    const fs::path joined = folder / path;
    std::error_code ec;
    const auto status = fs::status(joined, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status)) return std::nullopt;
    const auto linkStatus = fs::symlink_status(joined, ec);
    if (ec || fs::is_symlink(linkStatus)) return std::nullopt;
    return joined;
}

std::optional<fs::path> GraphicsLibrary::resolveFile(const std::string& relative) {
    return checkedPath(folder(), relative);
}

std::optional<qn::channel::OpenedFile> GraphicsLibrary::openFile(const std::string& relative) {
    const fs::path root = folder();
    if (!checkedPath(root, relative)) return std::nullopt;
    return qn::channel::BeneathFolder(root).openRegular(utf8Path(relative));
}

std::optional<qn::web::HttpResponse> serveGraphicsFile(GraphicsLibrary& library, const std::string& requestPath) {
    constexpr std::string_view prefix = "/graphics/";
    if (requestPath.rfind(prefix, 0) != 0) return std::nullopt;
    const auto file = library.openFile(requestPath.substr(prefix.size()));
    if (!file) return std::nullopt;
    qn::web::HttpResponse answer;
    if (!qn::channel::readBytesAt(file->fd.get(), 0, file->size, answer.body)) return std::nullopt;
    answer.contentType = qn::channel::mimeType(qn::toLower(requestPath));
    answer.headers.emplace_back("Cache-Control", "no-cache");
    // A package's own page opened on its own gets an origin of its own, as
    // in the graphics page's frames: never the control server's.
    answer.headers.emplace_back("Content-Security-Policy", "sandbox allow-scripts");
    return answer;
}

} // namespace lumoranative
