#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::channel {

// False only when the XAML file's first element is a ResourceDictionary
// (styles shared by layouts, not a layout); reads at most its first 4096 bytes.
bool isXamlLayout(const std::filesystem::path& file);

// The value of the first string member `key` found by searching the text
// (no parse: only the head of a file is read); empty when it is no string.
std::string findJsonString(std::string_view text, std::string_view key);

// Unpublished-or-not designer scenes of a layout folder: (output path,
// scene path), both relative to the folder, in listing order.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>>
designerScenes(const std::filesystem::path& folder);

std::string escapeUrlAttribute(std::string_view text);

// The page that builds a XAML layout in the browser from its file.
std::string xamlLayoutPage(const std::string& xamlFileName);

// "<!-- sources: ... -->\n" with the write stamps of the files and of the
// files with `extension` directly in the folders, so a generated page
// changes whenever one of its sources does.
std::string sourcesComment(const std::vector<std::filesystem::path>& files,
                           const std::vector<std::filesystem::path>& folders, const std::string& extension);

} // namespace qn::channel
