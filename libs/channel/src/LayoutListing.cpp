#include "qn/channel/LayoutListing.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "FolderWalk.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/XamlPages.h"
#include "qn/web/Text.h"

namespace qn::channel {

namespace fs = std::filesystem;
using web::Json;

namespace {

std::string slashed(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

std::string lowerExtension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 || path[dot - 1] == '/')
        return {};
    return toLower(path.substr(dot));
}

std::string withExtension(const std::string& path, const char* extension) {
    const std::string ext = lowerExtension(path);
    return path.substr(0, path.size() - ext.size()) + extension;
}

// The folder part as written and the file name in lower case: a file of
// that folder found case-blind, as the file serving finds it.
std::string caseKey(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, name) + toLower(path.substr(name));
}

// Path order element by element: a separator sorts before every other byte,
// so comparing the texts with it as the lowest byte gives that order.
bool pathLess(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] == b[i]) continue;
        const unsigned ka = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]) + 1u;
        const unsigned kb = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]) + 1u;
        return ka < kb;
    }
    return a.size() < b.size();
}

} // namespace

std::vector<LayoutFileEntry> listLayoutFolder(const fs::path& folder, bool withScenes) {
    std::vector<LayoutFileEntry> entries;
    std::vector<std::size_t> xamlEntries;
    // By caseKey: the file serving finds a file in another letter case, so an
    // HTML file or a published scene counts whatever case its name has.
    std::unordered_set<std::string> present;

    walkFolder(folder, [&](const std::string& relative, const FileStamp* stamp) {
        LayoutFileEntry file;
        file.path = relative;
        if (stamp) file.stamp = stamp->writeTime ^ stamp->size;
        const std::string ext = lowerExtension(relative);
        file.isLayout = ext == ".html" || ext == ".htm";
        if (ext == ".xaml") xamlEntries.push_back(entries.size());
        present.insert(caseKey(relative));
        entries.push_back(std::move(file));
    });

    // A XAML layout is loaded through its HTML file when it has one; the XAML
    // file is then only that file's source.
    for (std::size_t index : xamlEntries) {
        LayoutFileEntry& xaml = entries[index];
        if (present.count(caseKey(withExtension(xaml.path, ".html"))) ||
            present.count(caseKey(withExtension(xaml.path, ".htm"))))
            continue;
        xaml.isLayout = isXamlLayout(folder / xaml.path);
    }

    if (withScenes) {
        for (auto& [output, scene] : designerScenes(folder)) {
            fs::path xaml = folder / output;
            xaml.replace_extension(".xaml");
            std::error_code existsError;
            if (fs::exists(folder / output, existsError) || fs::exists(xaml, existsError)) continue;
            const std::string published = output.generic_string();
            if (present.count(caseKey(published)) || present.count(caseKey(withExtension(published, ".xaml")))) continue;
            LayoutFileEntry entry;
            entry.path = output.string();
            entry.isLayout = true;
            entry.scene = scene.string();
            entries.push_back(std::move(entry));
        }
    }

    std::sort(entries.begin(), entries.end(),
              [](const LayoutFileEntry& a, const LayoutFileEntry& b) { return pathLess(a.path, b.path); });
    return entries;
}

Json layoutListingJson(const fs::path& folder, const ChannelConfig& config, const std::vector<LayoutFileEntry>& entries,
                       bool withFiles, Json ready) {
    std::error_code ec;
    const LumoraConfig& lumora = config.lumora;
    Json layouts = Json::array();
    Json files = Json::array();
    for (const LayoutFileEntry& entry : entries) {
        if (entry.isLayout) {
            Json layout{{"path", slashed(entry.path)}, {"filename", entry.path}};
            if (!entry.scene.empty()) layout["scene"] = slashed(entry.scene);
            layouts.pushBack(std::move(layout));
        }
        if (withFiles && entry.scene.empty())
            files.pushBack(Json{{"path", slashed(entry.path)}, {"modified", entry.stamp}});
    }
    Json answer{
        {"folder", folder.string()},
        {"exists", fs::is_directory(folder, ec)},
        {"autoReload", lumora.autoReload},
        {"transitionMode", lumora.transitionMode},
        {"transition", channelConfigToJson(config).get("lumora").get("transition")},
        {"maskMemoryMB", static_cast<std::int64_t>(lumora.maskMemoryMB)},
        {"maskClipMB", static_cast<std::int64_t>(lumora.maskClipMB)},
        {"preload", lumora.preload},
        {"frameAlarm", static_cast<std::int64_t>(lumora.frameAlarm)},
        {"ready", std::move(ready)},
        {"layouts", std::move(layouts)},
    };
    if (withFiles) answer["files"] = std::move(files);
    return answer;
}

} // namespace qn::channel
