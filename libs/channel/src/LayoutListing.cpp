#include "qn/channel/LayoutListing.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <unordered_set>

#include "qn/channel/LayoutPaths.h"
#include "qn/channel/XamlPages.h"
#include "qn/web/Text.h"

namespace qn::channel {

namespace fs = std::filesystem;
using web::Json;

namespace {

std::string slashed(const fs::path& path) {
    std::string text = path.generic_string();
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

} // namespace

std::vector<LayoutFileEntry> listLayoutFolder(const fs::path& folder, bool withScenes) {
    std::vector<LayoutFileEntry> entries;
    std::vector<std::size_t> xamlEntries;
    std::unordered_set<std::string> present;

    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code typeError;
        const fs::file_type type = entry.symlink_status(typeError).type();
        if (type == fs::file_type::symlink) {
            if (!entry.is_regular_file(typeError) || !staysInsideFolder(folder, entry.path())) continue;
        } else if (type != fs::file_type::regular) {
            continue;
        }
        LayoutFileEntry file;
        file.path = entry.path().lexically_relative(folder);
        if (const auto stamp = fileStamp(entry.path())) file.stamp = stamp->writeTime ^ stamp->size;
        const std::string ext = toLower(file.path.extension().string());
        file.isLayout = ext == ".html" || ext == ".htm";
        if (ext == ".xaml") xamlEntries.push_back(entries.size());
        present.insert(file.path.string());
        entries.push_back(std::move(file));
    }

    // A XAML layout is loaded through its HTML file when it has one; the XAML
    // file is then only that file's source.
    for (std::size_t index : xamlEntries) {
        LayoutFileEntry& xaml = entries[index];
        fs::path html = xaml.path;
        fs::path htm = xaml.path;
        html.replace_extension(".html");
        htm.replace_extension(".htm");
        if (present.count(html.string()) || present.count(htm.string())) continue;
        xaml.isLayout = isXamlLayout(folder / xaml.path);
    }

    if (withScenes) {
        for (auto& [output, scene] : designerScenes(folder)) {
            fs::path xaml = folder / output;
            xaml.replace_extension(".xaml");
            std::error_code existsError;
            if (fs::exists(folder / output, existsError) || fs::exists(xaml, existsError)) continue;
            LayoutFileEntry entry;
            entry.path = output;
            entry.isLayout = true;
            entry.scene = scene;
            entries.push_back(std::move(entry));
        }
    }

    std::sort(entries.begin(), entries.end(),
              [](const LayoutFileEntry& a, const LayoutFileEntry& b) { return a.path.compare(b.path) < 0; });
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
            Json layout{{"path", slashed(entry.path)}, {"filename", entry.path.string()}};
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
