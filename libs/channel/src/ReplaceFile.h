#pragma once

#include <filesystem>
#include <string_view>

namespace qn::channel {

enum class ReplaceResult { replaced, writeFailed, replaceFailed };

// Writes `bytes` to a new temporary file beside `target` whose name is
// unique to this call, then renames it over the target: readers see the old
// or the new file, and two writers never mix into one file (the last
// rename wins). A failure leaves no temporary file and the target as it was.
ReplaceResult replaceFileContent(const std::filesystem::path& target, std::string_view bytes);

} // namespace qn::channel
