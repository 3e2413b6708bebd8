#pragma once

#include <string>

namespace qn::scanout::platform {

// The XDG videos folder: $XDG_VIDEOS_DIR, else the user-dirs file's entry,
// else ~/Videos; empty without a home folder.
std::string videosFolder();

} // namespace qn::scanout::platform
