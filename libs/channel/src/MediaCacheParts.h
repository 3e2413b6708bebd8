#pragma once

// The pieces of the media cache that its job files share.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qn/web/Json.h>

namespace qn::channel::mediacache {

namespace fs = std::filesystem;

// Entries not used for this long may be evicted.
constexpr auto kRecentUse = std::chrono::minutes(10);

std::uint64_t fnv1a(std::string_view text);

std::optional<web::Json> loadJson(const fs::path& file);
bool saveFile(const fs::path& file, const void* bytes, std::size_t length);
// Written whole beside the file and renamed over it; false with the reason.
bool replaceFile(const fs::path& file, const std::string& bytes, std::string* error);
std::uint64_t folderBytes(const fs::path& folder);
bool isVideoFile(const fs::path& file);
// A regular file itself, not a link to one.
bool isPlainFile(const fs::path& file);
void removeAll(const fs::path& folder);

// The modification time of a file; none when it cannot be read.
std::optional<fs::file_time_type> modifiedAt(const fs::path& file);
void touch(const fs::path& file);
std::int64_t unixMs(fs::file_time_type time);

struct SheetLayout {
    int columns = 0, rows = 0, cellWidth = 0, cellHeight = 0;
};
// The grid for `frames` cells of (cellWidth x cellHeight) taken from a
// (width x height) clip, at most 8192 pixels a side while cells can shrink.
SheetLayout sheetLayout(int frames, int cellWidth, int cellHeight, int width, int height);

// The first cell size of a clip: at most 480 wide, at least 2 high.
void cellSize(int width, int height, int* cellWidth, int* cellHeight);

std::vector<std::uint8_t> boxResize(const std::vector<std::uint8_t>& plane, int sw, int sh, int tw, int th);
std::vector<std::uint8_t> alphaPng(const std::vector<std::uint8_t>& plane, int width, int height);

// The byte scanner of layout files.
std::vector<std::string> findTags(std::string_view text, std::string_view marker);
std::vector<std::string> attributeValues(std::string_view text, std::string_view name);
std::string firstAttribute(std::string_view text, std::string_view name);

// The media lists of one layout folder, and the videos and mask clips its
// layouts name (full paths).
struct FolderScan {
    web::Json media;
    std::vector<fs::path> videos;
    std::vector<fs::path> masks;
};
FolderScan scanLayouts(const fs::path& folder);

web::Json emptyFolderMedia();

} // namespace qn::channel::mediacache
