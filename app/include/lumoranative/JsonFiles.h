#pragma once

#include <qn/web/Json.h>

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace lumoranative {

// Reads a whole file as JSON; a leading UTF-8 byte-order mark is dropped.
// On failure the error is "the file can't be read" or the parser's text.
std::optional<qn::web::Json> readJsonFile(const std::filesystem::path& path, std::string* error);

// Writes the text to path + ".tmp", flushes it to the disk and moves it over
// the target, so readers see the old file or the new one, never a part.
// Missing parent folders are created. The new file gets the mode (less the
// umask), except that an owner-only mode is kept exactly.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode = 0666);

// Moves an unreadable file aside as "<name>.invalid-<yyyymmdd-hhmmss>" in
// its folder before defaults take its place; the new path, or none.
std::optional<std::filesystem::path> keepInvalidFile(const std::filesystem::path& path);

} // namespace lumoranative
