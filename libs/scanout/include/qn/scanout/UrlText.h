#pragma once

#include <string>
#include <string_view>

namespace qn::scanout {

// For log lines: the password in a URL's user info becomes "***"
// ("rtsp://user:***@camera/stream"); everything else stays as it is.
// Stored configurations keep the real URL.
std::string maskUrlPassword(std::string_view url);

// For log lines and status texts that may name a stream: maskUrlPassword for
// every URL in the text, and the values of "passphrase" and "password" query
// parameters (SRT and RIST secrets) as "***".
std::string maskStreamSecrets(std::string_view text);

} // namespace qn::scanout
