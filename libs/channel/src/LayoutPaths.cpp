#include "qn/channel/LayoutPaths.h"

#include <string>
#include <system_error>
#include <vector>

#include "qn/channel/BeneathOpen.h"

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
    const fs::path relative = full.lexically_normal().lexically_relative(folder.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return false;
    const BeneathFolder beneath(folder);
    // A folder not made yet holds no links.
    return !beneath.isOpen() || beneath.keepsInside(relative);
}

std::optional<fs::path> layoutMediaFile(const fs::path& folder, const fs::path& ownFolder, std::string_view reference) {
    if (reference.empty() || reference.find('\0') != std::string_view::npos) return std::nullopt;
    std::string text(reference);
    for (char& c : text)
        if (c == '\\') c = '/';
    const fs::path named(text);
    const fs::path root = folder.lexically_normal();
    auto fileInside = [&root](const fs::path& full) -> std::optional<fs::path> {
        const fs::path normal = full.lexically_normal();
        const fs::path relative = normal.lexically_relative(root);
        if (relative.empty() || *relative.begin() == "..") return std::nullopt;
        std::error_code ec;
        if (!fs::is_regular_file(normal, ec) || !staysInsideFolder(root, normal)) return std::nullopt;
        return normal;
    };
    if (named.has_root_directory()) return fileInside(named);
    if (auto own = fileInside(ownFolder / named)) return own;
    return fileInside(root / named);
}

std::optional<fs::path> findCaseBlind(const fs::path& folder, const fs::path& relative) {
    auto found = BeneathFolder(folder).findCaseBlind(relative);
    if (!found) return std::nullopt;
    return folder / *found;
}

} // namespace qn::channel
