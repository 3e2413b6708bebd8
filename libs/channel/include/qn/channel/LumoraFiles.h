#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <qn/channel/LumoraHost.h>
#include <qn/web/HttpMessage.h>

namespace qn::channel {

// One embedded runtime file; the table ends with an entry whose path is null.
struct RuntimeAsset {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};
const RuntimeAsset* runtimeAssetTable();
// The content of the embedded runtime file at `path` ("/lumora/layout.js");
// empty when there is none.
std::string_view runtimeAsset(std::string_view path);

// GET answers of the control server's fallback; empty when the path is not
// theirs. Paths come percent-decoded and without the query.
//
// "/lumora/<channel id>/layouts/<file>": a file of a Lumora channel's layout
// folder, or the page of a XAML layout or an unpublished designer scene.
// Given the request's Range header, a single byte range of a file is read
// from the file alone (206, or 416 "range not satisfiable"); otherwise the
// whole file is the body.
std::optional<web::HttpResponse> serveLayoutFile(const LumoraHost& host, const std::string& path,
                                                 std::string_view rangeHeader = {});

// The embedded runtime files under "/lumora/" (and media cache files under
// "/lumora/cache/" once the cache is there).
std::optional<web::HttpResponse> serveLumoraFile(const std::string& path);

} // namespace qn::channel
