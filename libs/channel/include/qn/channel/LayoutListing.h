#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <qn/channel/ChannelConfig.h>
#include <qn/web/Json.h>

namespace qn::channel {

// Paths are relative to the layout folder with the platform's separators
// ("/" here); kept as text because the listing runs every second over
// thousands of files.
struct LayoutFileEntry {
    std::string path;
    // Last-write time (100 ns units since 1601) XOR size; 0 for scenes.
    std::int64_t stamp = 0;
    bool isLayout = false;
    std::string scene; // a designer scene without a published file
};

// Every regular file under the folder, and with `withScenes` the designer
// scenes not published yet, sorted by path. Files reached through a
// symbolic link that leads out of the folder are left out.
std::vector<LayoutFileEntry> listLayoutFolder(const std::filesystem::path& folder, bool withScenes);

// The answer of the layout listing for a channel configuration whose layout
// folder is `folder`; `ready` is what the media cache found there.
web::Json layoutListingJson(const std::filesystem::path& folder, const ChannelConfig& config,
                            const std::vector<LayoutFileEntry>& entries, bool withFiles, web::Json ready);

} // namespace qn::channel
