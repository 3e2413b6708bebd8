#include <qn/scanout/UrlText.h>

#include <array>
#include <cctype>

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

namespace {

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool endsToken(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// "passphrase=..." and "password=..." after '?' or '&' keep their key, the value becomes "***".
std::string maskQuerySecrets(std::string_view text) {
    static constexpr std::array<std::string_view, 2> keys{"passphrase=", "password="};
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        bool masked = false;
        if ((text[i] == '?' || text[i] == '&') && i + 1 < text.size()) {
            for (const std::string_view key : keys) {
                if (text.size() - i - 1 < key.size()) continue;
                bool same = true;
                for (std::size_t k = 0; k < key.size() && same; ++k)
                    same = std::tolower(static_cast<unsigned char>(text[i + 1 + k])) == key[k];
                if (!same) continue;
                out += text.substr(i, 1 + key.size());
                out += "***";
                i += 1 + key.size();
                while (i < text.size() && text[i] != '&' && text[i] != '#' && !endsToken(text[i])) ++i;
                masked = true;
                break;
            }
        }
        if (!masked) out += text[i++];
    }
    return out;
}

} // namespace

std::string maskStreamSecrets(std::string_view text) {
    const std::string queries = maskQuerySecrets(text);
    const std::string_view in(queries);
    std::string out;
    out.reserve(in.size());
    std::size_t done = 0;
    for (std::size_t at = in.find("://"); at != std::string_view::npos; at = in.find("://", at + 3)) {
        std::size_t begin = at;
        while (begin > done && isSchemeChar(in[begin - 1])) --begin;
        std::size_t end = at + 3;
        while (end < in.size() && !endsToken(in[end])) ++end;
        out += in.substr(done, begin - done);
        out += maskUrlPassword(in.substr(begin, end - begin));
        done = end;
        if (end > at + 3) at = end - 3;
    }
    out += in.substr(done);
    return out;
}

} // namespace qn::scanout
