#include <system_error>

#include "LumoraRouteParts.h"
#include "ReplaceFile.h"
#include "qn/channel/LayoutPaths.h"

namespace qn::channel {

namespace fs = std::filesystem;
using web::HttpRequest;
using web::HttpResponse;

namespace {

// The full path of the request's "path", or the error answer.
struct ResolvedFile {
    std::optional<HttpResponse> error;
    fs::path full;
};

ResolvedFile resolveLayoutFile(const LumoraHost& host, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(host.channel, request, true);
    if (lookup.error) return {std::move(lookup.error), {}};
    const auto relative = layoutFilePath(request.queryParam("path"));
    const fs::path folder = host.layoutsFolder(lookup.config);
    // The folder's own links are the user's choice; beyond it no link may
    // lead a client's path out of the folder.
    if (!relative || !staysInsideFolder(folder, folder / *relative))
        return {HttpResponse::error(400, "path must be a file inside the layout folder"), {}};
    return {std::nullopt, folder / *relative};
}

} // namespace

HttpResponse putLayoutFile(const LumoraHost& host, const HttpRequest& request) {
    const ResolvedFile file = resolveLayoutFile(host, request);
    if (file.error) return *file.error;
    std::error_code ec;
    fs::create_directories(file.full.parent_path(), ec); // a failure shows in the write
    switch (replaceFileContent(file.full, request.body)) {
    case ReplaceResult::replaced: return HttpResponse::noContent();
    case ReplaceResult::writeFailed: return HttpResponse::error(500, "the file could not be written");
    case ReplaceResult::replaceFailed: break;
    }
    return HttpResponse::error(500, "the file could not be replaced");
}

HttpResponse deleteLayoutFile(const LumoraHost& host, const HttpRequest& request) {
    const ResolvedFile file = resolveLayoutFile(host, request);
    if (file.error) return *file.error;
    std::error_code ec;
    if (!fs::is_regular_file(file.full, ec)) return HttpResponse::error(404, "no such file");
    if (!fs::remove(file.full, ec) || ec) return HttpResponse::error(500, "the file could not be deleted");
    return HttpResponse::noContent();
}

} // namespace qn::channel
