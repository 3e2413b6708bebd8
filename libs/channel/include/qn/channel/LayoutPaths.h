#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qn::channel {

// A path a client names inside a layout folder, judged on its text the same
// way on every system: "\" is a separator too; refused are an empty text, a
// NUL, ".." anywhere, a leading separator (also "//" and "\\"), a drive
// ("X:") and a text with no element left after "." and empty ones are
// dropped. The result has "/" separators and no "." elements.
std::optional<std::filesystem::path> relativeLayoutPath(std::string_view text);

// The same, for a file to write or delete: also refused when the last
// element is empty or "." (the text names a folder).
std::optional<std::filesystem::path> layoutFilePath(std::string_view text);

// True when `full` lies inside `folder` and no symbolic link on its way
// leads out of the folder (see BeneathFolder). Parts that do not exist yet
// count as they are written. A check only: files are opened through
// BeneathFolder, so that a link swapped in after the check cannot lead out.
bool staysInsideFolder(const std::filesystem::path& folder, const std::filesystem::path& full);

// The media file that a layout names by `reference` (a video's src): "\"
// counts as "/"; a relative reference is read in `ownFolder`, the layout
// file's folder, first and then in the root of `folder`; one that begins
// with "/" stands for itself. Only an existing regular file inside `folder`
// is found, with no symbolic link on its way leading out. The folder scan
// and the media layers both read a layout's videos this way, so the copy
// the scan asks for is the one a layer plays.
std::optional<std::filesystem::path> layoutMediaFile(const std::filesystem::path& folder,
                                                     const std::filesystem::path& ownFolder,
                                                     std::string_view reference);

// `folder` joined with `relative` as it exists on disk: each element taken
// as written when it exists, else the one entry of its folder that matches
// it case-blind (ASCII). None when an element is missing or ambiguous, or
// a link on the way leads out of the folder.
std::optional<std::filesystem::path> findCaseBlind(const std::filesystem::path& folder,
                                                   const std::filesystem::path& relative);

// The last-write time in 100-nanosecond units since 1601-01-01 UTC and the
// size of a file, following links; none when it cannot be read.
struct FileStamp {
    std::int64_t writeTime = 0;
    std::int64_t size = 0;
};
std::optional<FileStamp> fileStamp(const std::filesystem::path& file);

} // namespace qn::channel
