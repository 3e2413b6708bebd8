#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "qn/channel/LayoutPaths.h"

namespace qn::channel {

// Calls `visit` for every regular file under `folder` with its path relative
// to the folder ("/" separators) and its stamp (null when unreadable).
// Links to folders are not followed; a link to a file counts only when it
// stays inside the folder. Unreadable subfolders are skipped; any other
// error ends the walk.
void walkFolder(const std::filesystem::path& folder,
                const std::function<void(const std::string& relative, const FileStamp* stamp)>& visit);

} // namespace qn::channel
