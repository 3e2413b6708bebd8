#include "lumoranative/Application.h"

#include "lumoranative/TextConversion.h"

#include <qn/channel/BeneathOpen.h>
#include <qn/channel/LumoraFiles.h>
#include <qn/channel/MimeType.h>

#include <qn/web/Text.h>

#include <cstring>

namespace lumoranative {

namespace fs = std::filesystem;
using qn::web::HttpRequest;
using qn::web::HttpResponse;

namespace {

// The file of the web-root folder for the rest of the path, opened beneath
// the folder: none when it would lie outside (also through a symbolic link,
// even one swapped in meanwhile) or is not a regular file.
std::optional<qn::channel::OpenedFile> webRootFile(const fs::path& webRoot, const std::string& rest) {
    if (rest.empty() || rest[0] == '/' || rest[0] == '\\') return std::nullopt;
    if (rest.size() >= 2 && rest[1] == ':') return std::nullopt; // a drive
    const fs::path relative = utf8Path(rest);
    if (relative.is_absolute() || relative.has_root_name()) return std::nullopt;
    return qn::channel::BeneathFolder(webRoot).openRegular(relative);
}

} // namespace

std::optional<HttpResponse> Application::serveStaticFile(const HttpRequest& request) const {
    // The refusals come first, so that no owner of a file root ever sees a
    // path that could climb out of it.
    std::string path = request.path;
    if (path.empty() || path[0] != '/') return std::nullopt;
    if (path.find("..") != std::string::npos) return std::nullopt;
    if (path.find('\0') != std::string::npos) return std::nullopt;

    if (layoutHost.channel) {
        if (auto layoutFile = qn::channel::serveLayoutFile(layoutHost, path, request.header("range")))
            return layoutFile;
    }
    if (auto graphicsFile = serveGraphicsFile(path)) return graphicsFile;
    if (auto runtimeFile = qn::channel::serveLumoraFile(path)) return runtimeFile;

    // A folder of the page files answers with its index page ("/", "/designer/").
    if (path.back() == '/') path += "index.html";

    HttpResponse answer;
    answer.contentType = qn::channel::mimeType(path);
    answer.headers.emplace_back("Cache-Control", "no-cache");

    if (!options.webRoot.empty()) {
        const auto file = webRootFile(options.webRoot, path.substr(1));
        if (!file || !qn::channel::readBytesAt(file->fd.get(), 0, file->size, answer.body)) return std::nullopt;
        return answer;
    }

    for (const EmbeddedFile* entry = webAssetTable(); entry->path; ++entry) {
        if (std::strlen(entry->path) == path.size() && std::memcmp(entry->path, path.data(), path.size()) == 0) {
            answer.body.assign(reinterpret_cast<const char*>(entry->data), entry->size);
            return answer;
        }
    }
    return std::nullopt;
}

} // namespace lumoranative
