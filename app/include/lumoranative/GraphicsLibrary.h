#pragma once

#include <qn/channel/BeneathOpen.h>
#include <qn/web/HttpMessage.h>
#include <qn/web/Json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lumoranative {

// The graphics folder: the OGraf manifests found in it, the URLs the
// channel's page loads their modules from, and the files it may serve.
class GraphicsLibrary {
public:
    struct Graphic {
        std::string id;
        std::string manifestPath; // relative to the folder, "/" separators
        std::string folderPrefix; // manifestPath up to its last "/", or empty
        qn::web::Json manifest;
        std::int64_t modified = 0; // ms since 1970 UTC
        std::uint64_t size = 0;    // all bits set: unreadable
    };

    // How far a scan walks: folders below the graphics folder, and entries
    // seen. A folder of "/" must not keep the library busy for minutes.
    struct ScanLimits {
        int maxDepth = 16;
        std::uint64_t maxEntries = 100000;
    };

    GraphicsLibrary() = default;
    explicit GraphicsLibrary(ScanLimits limits) : limits_(limits) {}

    // An unchanged folder keeps the list; another one is scanned at the next lookup.
    void setFolder(const std::filesystem::path& folder);
    std::filesystem::path folder();

    std::vector<Graphic> list();
    std::optional<Graphic> find(const std::string& id);
    // By template name ("lower thirds/name", "Lower Thirds\Name.ograf.json")
    // or else by id, both case-blind.
    std::optional<Graphic> findByTemplateName(const std::string& name);

    static std::string moduleUrl(const Graphic& graphic);
    // A file inside the folder for a relative request path, or none.
    std::optional<std::filesystem::path> resolveFile(const std::string& relative);
    // The same file opened beneath the folder: a link on the way that leads
    // out of it opens nothing.
    std::optional<qn::channel::OpenedFile> openFile(const std::string& relative);

private:
    struct CacheEntry {
        std::int64_t modified = 0;
        std::optional<Graphic> graphic;
    };
    struct ScanResult {
        std::vector<Graphic> graphics;
        std::map<std::string, CacheEntry> cache;
        bool entriesBound = false; // the walk stopped at maxEntries
        bool depthBound = false;   // folders below maxDepth were left out
    };
    // Returns the lock held, with the list of the last complete scan; scans
    // first when one is due, with the lock released during the walk.
    std::unique_lock<std::mutex> scannedList();
    void scan(std::unique_lock<std::mutex>& lock);
    ScanResult walk(const std::filesystem::path& folder, const std::map<std::string, CacheEntry>& oldCache,
                    std::uint64_t generation) const;
    static std::optional<std::filesystem::path> checkedPath(const std::filesystem::path& folder,
                                                            const std::string& relative);
    static std::optional<Graphic> loadManifest(const qn::channel::BeneathFolder& root,
                                               const std::filesystem::path& inside, const std::string& relative,
                                               std::int64_t modified, std::uint64_t size);

    const ScanLimits limits_;
    std::mutex mutex_;
    std::condition_variable scanEnded_;
    std::filesystem::path folder_;
    std::atomic<std::uint64_t> generation_{1}; // counts folder changes; a walk of an older one is dropped
    std::uint64_t walking_ = 0;                // the generation a walk runs for, 0: none
    bool scanned_ = false;                     // a scan of this folder has completed
    std::int64_t lastScanNs_ = 0;              // when it completed
    bool entriesBoundLogged_ = false;
    bool depthBoundLogged_ = false;
    std::vector<Graphic> graphics_;
    std::map<std::string, CacheEntry> cache_;
};

// manifestPath without ".ograf.json".
std::string templateName(const GraphicsLibrary::Graphic& graphic);
// Letters, digits and "-./_~" stay; every other byte becomes %XX.
std::string percentEncode(const std::string& text);
// Content type of a thumbnail by its extension.
std::string imageMimeType(const std::string& fileName);
// Orders paths element by element, each by its UTF-16 code units.
bool utf16PathLess(const std::string& a, const std::string& b);
// The answer for a request path under "/graphics/", or none.
std::optional<qn::web::HttpResponse> serveGraphicsFile(GraphicsLibrary& library, const std::string& requestPath);

} // namespace lumoranative
