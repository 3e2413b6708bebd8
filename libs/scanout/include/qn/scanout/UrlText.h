#pragma once

#include <string>
#include <string_view>

namespace qn::scanout {

// For log lines: the password in a URL's user info becomes "***"
// ("rtsp://user:***@camera/stream"); everything else stays as it is.
// Stored configurations keep the real URL.
std::string maskUrlPassword(std::string_view url);

} // namespace qn::scanout
