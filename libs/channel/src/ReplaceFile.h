#pragma once

#include <string>
#include <string_view>

namespace qn::channel {

enum class ReplaceResult { replaced, writeFailed, replaceFailed };

// Writes `bytes` to a new temporary file in the folder `folderFd` whose name
// is unique to this call, then renames it over `name` in that folder:
// readers see the old or the new file, and two writers never mix into one
// file (the last rename wins). Both names are taken within the folder held
// open, never through a path, and the temporary file is made only new (no
// link followed). A failure leaves no temporary file and the target as it was.
ReplaceResult replaceFileContent(int folderFd, const std::string& name, std::string_view bytes);

} // namespace qn::channel
