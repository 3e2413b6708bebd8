#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <system_error>

#include "LumoraRouteParts.h"
#include "ReplaceFile.h"
#include "qn/channel/BeneathOpen.h"
#include "qn/channel/LayoutPaths.h"

namespace qn::channel {

namespace fs = std::filesystem;
using web::HttpRequest;
using web::HttpResponse;

namespace {

// The request's "path" relative to the layout folder, or the error answer.
struct ResolvedFile {
    std::optional<HttpResponse> error;
    fs::path folder;
    fs::path relative;
};

ResolvedFile resolveLayoutFile(const LumoraHost& host, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(host.channel, request, true);
    if (lookup.error) return {std::move(lookup.error), {}, {}};
    const auto relative = layoutFilePath(request.queryParam("path"));
    const fs::path folder = host.layoutsFolder(lookup.config);
    // The folder's own links are the user's choice; beyond it no link may
    // lead a client's path out of the folder. A folder not made yet holds
    // no links.
    const BeneathFolder beneath(folder);
    if (!relative || (beneath.isOpen() && !beneath.keepsInside(*relative)))
        return {HttpResponse::error(400, "path must be a file inside the layout folder"), {}, {}};
    return {std::nullopt, folder, *relative};
}

} // namespace

HttpResponse putLayoutFile(const LumoraHost& host, const HttpRequest& request) {
    const ResolvedFile file = resolveLayoutFile(host, request);
    if (file.error) return *file.error;
    std::error_code ec;
    fs::create_directories(file.folder, ec); // a failure shows in the write
    // Every name below the folder is made and replaced within folders held
    // open, so a link swapped in meanwhile cannot send the bytes elsewhere.
    const FileDescriptor parent = BeneathFolder(file.folder).openParent(file.relative, true);
    if (!parent) return HttpResponse::error(500, "the file could not be written");
    switch (replaceFileContent(parent.get(), file.relative.filename().string(), request.body)) {
    case ReplaceResult::replaced: return HttpResponse::noContent();
    case ReplaceResult::writeFailed: return HttpResponse::error(500, "the file could not be written");
    case ReplaceResult::replaceFailed: break;
    }
    return HttpResponse::error(500, "the file could not be replaced");
}

HttpResponse deleteLayoutFile(const LumoraHost& host, const HttpRequest& request) {
    const ResolvedFile file = resolveLayoutFile(host, request);
    if (file.error) return *file.error;
    const BeneathFolder beneath(file.folder);
    // The target as a link inside leads to it must be a regular file; what
    // is removed is the name itself, within its folder held open.
    const FileDescriptor target = beneath.open(file.relative, O_PATH);
    struct stat st {};
    if (!target || ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return HttpResponse::error(404, "no such file");
    const FileDescriptor parent = beneath.openParent(file.relative, false);
    if (!parent || ::unlinkat(parent.get(), file.relative.filename().c_str(), 0) != 0)
        return HttpResponse::error(500, "the file could not be deleted");
    return HttpResponse::noContent();
}

} // namespace qn::channel
