#include <qn/scanout/UrlText.h>

namespace qn::scanout {

std::string maskUrlPassword(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    const auto authorityStart = scheme + 3;
    // Up to the first slash: a password typed with '?' or '#' in it is still masked.
    auto authorityEnd = url.find('/', authorityStart);
    if (authorityEnd == std::string_view::npos) authorityEnd = url.size();
    const auto authority = url.substr(authorityStart, authorityEnd - authorityStart);
    // The user info ends at the last '@' of the authority; a password may hold '@' itself.
    const auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    const auto colon = authority.find(':');
    if (colon == std::string_view::npos || colon > at) return std::string(url);
    std::string masked;
    masked.reserve(url.size());
    masked.append(url.substr(0, authorityStart + colon + 1));
    masked.append("***");
    masked.append(url.substr(authorityStart + at));
    return masked;
}

} // namespace qn::scanout
