#include "qn/channel/LayoutPaths.h"

#include <string>
#include <system_error>
#include <vector>

#include <qn/web/Text.h>

namespace qn::channel {

namespace fs = std::filesystem;

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The elements of a client's path, or none when refused; `lastElement`
// gets the last element as written (before "." and empty ones are dropped).
std::optional<std::vector<std::string>> splitClientPath(std::string_view text, std::string* lastElement) {
    if (text.empty()) return std::nullopt;
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    if (text.find("..") != std::string_view::npos) return std::nullopt;
    std::string t(text);
    for (char& c : t)
        if (c == '\\') c = '/';
    if (t.front() == '/') return std::nullopt;
    if (t.size() >= 2 && isAsciiLetter(t[0]) && t[1] == ':') return std::nullopt;

    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = t.find('/', start);
        std::string element = t.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (lastElement) *lastElement = element;
        if (!element.empty() && element != ".") parts.push_back(std::move(element));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

fs::path joinParts(const std::vector<std::string>& parts) {
    fs::path p;
    for (const std::string& part : parts) p /= part;
    return p;
}

bool isPrefix(const fs::path& folder, const fs::path& full) {
    auto f = folder.begin();
    auto p = full.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) return true; // trailing separator
        if (p == full.end() || *f != *p) return false;
    }
    return true;
}

} // namespace

std::optional<fs::path> relativeLayoutPath(std::string_view text) {
    auto parts = splitClientPath(text, nullptr);
    if (!parts) return std::nullopt;
    return joinParts(*parts);
}

std::optional<fs::path> layoutFilePath(std::string_view text) {
    std::string last;
    auto parts = splitClientPath(text, &last);
    if (!parts || last.empty() || last == ".") return std::nullopt;
    return joinParts(*parts);
}

bool staysInsideFolder(const fs::path& folder, const fs::path& full) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    const fs::path target = fs::weakly_canonical(full, ec);
    if (ec) return false;
    return isPrefix(base, target);
}

std::optional<fs::path> findCaseBlind(const fs::path& folder, const fs::path& relative) {
    fs::path current = folder;
    std::error_code ec;
    for (const fs::path& element : relative) {
        fs::path exact = current / element;
        if (fs::exists(fs::symlink_status(exact, ec))) {
            current = std::move(exact);
            continue;
        }
        const std::string wanted = toLower(element.string());
        std::optional<fs::path> match;
        int matches = 0;
        for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
            if (toLower(it->path().filename().string()) != wanted) continue;
            if (++matches > 1) return std::nullopt;
            match = it->path();
        }
        if (!match) return std::nullopt;
        current = std::move(*match);
    }
    return current;
}

} // namespace qn::channel
