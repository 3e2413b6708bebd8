#include "qn/channel/XamlPages.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "qn/channel/LayoutPaths.h"
#include "qn/web/Text.h"

namespace qn::channel {

namespace fs = std::filesystem;

namespace {

std::string readHead(const fs::path& file, std::size_t maxBytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text(maxBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(maxBytes));
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return text;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::int64_t writeStamp(const fs::path& file) {
    const auto stamp = fileStamp(file);
    return stamp ? stamp->writeTime : 0;
}

} // namespace

bool isXamlLayout(const fs::path& file) {
    const std::string text = readHead(file, 4096);
    std::size_t pos = 0;
    while (true) {
        pos = text.find('<', pos);
        if (pos == std::string::npos) return true;
        if (text.compare(pos, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", pos + 4);
            if (end == std::string::npos) return true;
            pos = end + 3;
            continue;
        }
        if (pos + 1 < text.size() && (text[pos + 1] == '?' || text[pos + 1] == '!')) {
            ++pos;
            continue;
        }
        std::size_t end = pos + 1;
        while (end < text.size() && !isBlank(text[end]) && text[end] != '/' && text[end] != '>') ++end;
        std::string name = text.substr(pos + 1, end - pos - 1);
        if (const std::size_t colon = name.find(':'); colon != std::string::npos) name.erase(0, colon + 1);
        return name != "ResourceDictionary";
    }
}

std::string findJsonString(std::string_view text, std::string_view key) {
    const std::string needle = fmt::format("\"{}\"", key);
    std::size_t pos = 0;
    while (true) {
        const std::size_t hit = text.find(needle, pos);
        if (hit == std::string_view::npos) return {};
        pos = hit + needle.size();
        while (pos < text.size() && isBlank(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != ':') continue;
        ++pos;
        while (pos < text.size() && isBlank(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != '"') return {};
        ++pos;
        std::string value;
        while (pos < text.size() && text[pos] != '"') {
            char c = text[pos++];
            if (c == '\\' && pos < text.size()) {
                const char escaped = text[pos++];
                c = escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
            }
            value.push_back(c);
        }
        return value;
    }
}

std::vector<std::pair<fs::path, fs::path>> designerScenes(const fs::path& folder) {
    std::vector<std::pair<fs::path, fs::path>> scenes;
    const fs::path sceneFolder = folder / "designer" / "scenes";
    std::error_code ec;
    for (fs::directory_iterator it(sceneFolder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        if (toLower(it->path().extension().string()) != ".json") continue;
        const std::string head = readHead(it->path(), 2048);
        if (findJsonString(head, "format") != "lumora-designer-scene") continue;
        std::string output = findJsonString(head, "output");
        if (output.empty()) output = findJsonString(head, "name") + ".html";
        if (output == ".html" || output.find("..") != std::string::npos) continue;
        // The output is a client's name too: the same text rules as every
        // path of the layout routes, so it also works for "\" and drives.
        const auto relative = relativeLayoutPath(output);
        if (!relative) continue;
        scenes.emplace_back(relative->lexically_normal(), it->path().lexically_relative(folder));
    }
    return scenes;
}

std::string escapeUrlAttribute(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case ' ': out += "%20"; break;
        case '"': out += "%22"; break;
        case '#': out += "%23"; break;
        case '%': out += "%25"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "%3C"; break;
        case '?': out += "%3F"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string xamlLayoutPage(const std::string& xamlFileName) {
    const std::string n = escapeUrlAttribute(xamlFileName);
    std::string page = "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
                       "<script src=\"/lumora/layout.js\"></script>\n";
    for (const char* part :
         {"values", "reader", "elements", "styles", "panels", "text", "templates", "shapes", "controls", "animation"})
        page += fmt::format("<script src=\"/lumora/xaml/{}.js\"></script>\n", part);
    page += fmt::format("<script src=\"/lumora/xaml/xaml.js\" data-xaml=\"{}\"></script>\n", n);
    page += "</head><body></body></html>\n";
    return page;
}

std::string sourcesComment(const std::vector<fs::path>& files, const std::vector<fs::path>& folders,
                           const std::string& extension) {
    std::string t;
    for (const fs::path& file : files) t += fmt::format(" {}", writeStamp(file));
    for (const fs::path& folder : folders) {
        std::vector<fs::path> found;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (it->is_regular_file(typeError) && toLower(it->path().extension().string()) == extension)
                found.push_back(it->path());
        }
        std::sort(found.begin(), found.end());
        for (const fs::path& file : found) t += fmt::format(" {}", writeStamp(file));
    }
    return fmt::format("<!-- sources:{} -->\n", t);
}

} // namespace qn::channel
