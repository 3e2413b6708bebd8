/*
 * Maps a file name to a content type by comparing the text after its last dot with a fixed table,
 * from top to bottom.
 */
#include "qn/channel/MimeType.h"

#include <string_view>
#include <utility>

namespace qn::channel {

namespace {

constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    // A layout page must show as HTML whichever of the two names it has.
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"webp", "image/webp"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"ico", "image/x-icon"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"gif", "image/gif"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"xaml", "application/xml; charset=utf-8"},
    {"xml", "application/xml; charset=utf-8"},
};

} // namespace

// The comparison is case-sensitive: "app.min.js" gives the JavaScript type, but "A.PNG" gives
// application/octet-stream. So does a name with no dot or with a dot at its end, because the
// extension is then empty and matches no entry. A new type needs its extension in lower case and
// without the dot.
std::string mimeType(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot + 1);
    for (const auto& [extension, type] : kTypes)
        if (extension == ext) return std::string(type);
    return "application/octet-stream";
}

} // namespace qn::channel
