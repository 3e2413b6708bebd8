#include "qn/channel/LumoraRoutes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include <qn/scanout/MediaDecode.h>
#include <qn/scanout/PictureEncoding.h>

#include "LumoraRouteParts.h"
#include "qn/channel/BeneathOpen.h"
#include "qn/channel/LayoutListing.h"
#include "qn/channel/LayoutPaths.h"
#include "qn/channel/MediaCache.h"

namespace qn::channel {

namespace fs = std::filesystem;
using web::HttpRequest;
using web::HttpResponse;
using web::Json;

namespace {

using FindChannel = std::function<std::shared_ptr<LumoraChannel>(const std::string&)>;

constexpr const char* kNotRunning = "Lumora is not running on this channel";

// The leading decimal integer of a text (leading blanks and a sign allowed,
// saturating); 0 when there is none.
std::int64_t leadingInteger(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        value = value > (INT64_MAX - digit) / 10 ? INT64_MAX : value * 10 + digit;
    }
    return negative ? -value : value;
}

HttpResponse listLayouts(const LumoraHost& host, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(host.channel, request, true);
    if (lookup.error) return *lookup.error;
    const fs::path folder = host.layoutsFolder(lookup.config);
    if (lookup.config.lumora.folder.empty()) {
        std::error_code ec;
        fs::create_directories(folder, ec); // the default folder; a failure shows as "exists" false
    }
    const bool withFiles = request.queryParam("files") == "1";
    const auto entries = listLayoutFolder(folder, static_cast<bool>(host.scenePage));
    MediaCache& cache = MediaCache::instance();
    HttpResponse answer =
        HttpResponse::json(layoutListingJson(folder, lookup.config, entries, withFiles, cache.folderMedia(folder)), 200);
    // What this scan finds, the next listing tells.
    cache.requestScan(folder);
    return answer;
}

HttpResponse imageAnswer(const char* contentType, const std::vector<std::uint8_t>& bytes, const char* cacheControl) {
    HttpResponse answer;
    answer.contentType = contentType;
    answer.body.assign(bytes.begin(), bytes.end());
    answer.headers.emplace_back("Cache-Control", cacheControl);
    return answer;
}

// The file of the channel's layout folder that the "file" parameter names,
// or the answer that refuses the request.
struct LayoutFileAsked {
    fs::path root;
    fs::path relative;
    std::optional<HttpResponse> error;
};

LayoutFileAsked layoutFileAsked(const LumoraHost& host, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(host.channel, request, true);
    if (lookup.error) return {{}, {}, std::move(lookup.error)};
    LayoutFileAsked asked{host.layoutsFolder(lookup.config), {}, std::nullopt};
    const BeneathFolder folder(asked.root);
    const auto relative = relativeLayoutPath(request.queryParam("file"));
    // No link on the file's way may lead out of the folder.
    if (!relative || (folder.isOpen() && !folder.keepsInside(*relative)))
        asked.error = HttpResponse::error(400, "file must be a file inside the layout folder");
    else
        asked.relative = *relative;
    return asked;
}

HttpResponse maskInfo(const LumoraHost& host, const HttpRequest& request) {
    const LayoutFileAsked file = layoutFileAsked(host, request);
    if (file.error) return *file.error;
    const MediaCache::MaskInfo info =
        MediaCache::instance().maskInfo(file.root / file.relative, request.queryParam("channel"));
    Json json = info.toJson();
    if (info.state == "ready") {
        const std::string base = "/lumora/cache/" + info.key;
        json["src"] = base + "/%04d.png";
        if (info.halfWidth != 0) json["half"] = base + "/half/%04d.png";
        json["sheet"] = base + "/sheet.png";
        json["sheetFile"] = "cache:" + info.key + "/sheet.png";
    }
    return HttpResponse::json(json, 200);
}

// The leading decimal number of a text ("1.5s" gives 1.5); 0 when there is none.
double leadingNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t end = i;
    if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
    const std::size_t digits = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end < text.size() && text[end] == '.') {
        ++end;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    }
    if (end == digits || (end == digits + 1 && text[digits] == '.')) return 0.0;
    const std::size_t from = i < text.size() && text[i] == '+' ? i + 1 : i;
    double value = 0.0;
    std::from_chars(text.data() + from, text.data() + end, value);
    return std::isfinite(value) ? value : 0.0;
}

// One picture of a clip or picture file of the layout folder, as PNG.
HttpResponse picture(const LumoraHost& host, const HttpRequest& request) {
    const LayoutFileAsked file = layoutFileAsked(host, request);
    if (file.error) return *file.error;

    const std::string at = request.queryParam("at");
    // Past the end means just before it to the decoder.
    const double seconds = at == "end" ? 1e9 : std::max(0.0, leadingNumber(at));
    const int width = static_cast<int>(std::clamp<std::int64_t>(leadingInteger(request.queryParam("width")), 0, 3840));
    std::string error;
    const auto decoded = scanout::decodePictureAt((file.root / file.relative).string(), seconds, width, &error);
    if (!decoded) return HttpResponse::error(404, error);

    scanout::FrameView view;
    view.format = scanout::PixelFormat::BGRA;
    view.width = decoded->width;
    view.height = decoded->height;
    view.data = decoded->pixels.data();
    view.size = decoded->pixels.size();
    view.stride = static_cast<std::size_t>(decoded->width) * 4;
    const std::vector<std::uint8_t> png = scanout::encodePng(view);
    if (png.empty()) return HttpResponse::error(500, "the picture could not be encoded");
    return imageAnswer("image/png", png, "no-cache");
}

HttpResponse videoCopies(const LumoraHost& host, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(host.channel, request, true);
    if (lookup.error) return *lookup.error;
    const fs::path root = host.layoutsFolder(lookup.config);
    const BeneathFolder folder(root);
    const std::string files = request.queryParam("files");
    Json states = Json::object();
    std::size_t start = 0;
    while (start < files.size()) {
        std::size_t end = files.find('\n', start);
        if (end == std::string::npos) end = files.size();
        const std::string line = files.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const auto relative = relativeLayoutPath(line);
        const bool inside = relative && (!folder.isOpen() || folder.keepsInside(*relative));
        states[line] = inside ? MediaCache::instance().hapState(root / *relative) : std::string("none");
    }
    return HttpResponse::json(states, 200);
}

HttpResponse patchMediaCache(const HttpRequest& request) {
    const auto body = Json::parse(request.body);
    if (!body || !body->isObject()) return HttpResponse::error(400, "a JSON object");
    MediaCache& cache = MediaCache::instance();
    if (const Json& limit = body->get("maxDiskMB"); !limit.isNull()) {
        // 0 means no limit: a value that cannot be read must not turn the
        // limit off, it is refused and the limit kept.
        if (!limit.isNumber()) return HttpResponse::error(400, "maxDiskMB must be a number of MB (0: no limit)");
        if (limit.asDouble(0) < 0) return HttpResponse::error(400, "maxDiskMB must not be negative (0: no limit)");
        const std::int64_t asked = limit.asInt(-1); // -1: beyond any whole number
        if (asked < 0) return HttpResponse::error(400, "maxDiskMB is too large to be a number of MB");
        const int megabytes = static_cast<int>(std::min<std::int64_t>(asked, 16777216));
        std::string error;
        if (!cache.setMaxDiskMB(megabytes, &error))
            return HttpResponse::error(500, "cannot write the media cache settings: " + error);
    }
    return HttpResponse::json(cache.statusJson(), 200);
}

HttpResponse inspect(const FindChannel& find, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(find, request, false);
    if (lookup.error) return *lookup.error;
    const auto text = lookup.channel->inspect(request.queryParam("layout"));
    if (!text) return HttpResponse::error(503, "the layouts page isn't answering (channel stopped or loading)");
    const auto answer = Json::parse(*text);
    if (!answer) return HttpResponse::error(500, "invalid answer");
    if (answer->get("ok") == Json(true)) return HttpResponse::json(answer->get("value"), 200);
    return HttpResponse::error(500, answer->getString("error", ""));
}

HttpResponse previewPicture(const FindChannel& find, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(find, request, true);
    if (lookup.error) return *lookup.error;
    const bool checkerboard = request.queryParam("bg") != "black";
    const std::string widthText = request.queryParam("width");
    const int width = widthText.empty() ? 480 : static_cast<int>(std::clamp<std::int64_t>(leadingInteger(widthText), 64, 3840));
    const std::vector<std::uint8_t> jpeg = lookup.channel->previewSnapshot(width, checkerboard);
    if (jpeg.empty()) return HttpResponse::error(503, "no frame available");
    return imageAnswer("image/jpeg", jpeg, "no-store");
}

HttpResponse sendPacket(const FindChannel& find, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(find, request, true);
    if (lookup.error) return *lookup.error;
    std::string error;
    const auto body = request.jsonBody(&error);
    if (!body) return HttpResponse::error(400, error);
    // An array carries several packets and goes on unchanged.
    if (!body->isArray() && body->getString("$type", "").empty()) return HttpResponse::error(400, "the packet needs a $type");
    if (!lookup.channel->sendPacket(body->dump(-1))) return HttpResponse::error(409, kNotRunning);
    return HttpResponse::noContent();
}

HttpResponse logEntries(const FindChannel& find, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(find, request, false);
    if (lookup.error) return *lookup.error;
    const std::int64_t after = leadingInteger(request.queryParam("after"));
    Json list = Json::array();
    for (const LumoraLog::Entry& entry : lookup.channel->log()->entries(1000, after > 0 ? static_cast<std::uint64_t>(after) : 0))
        list.pushBack(Json{{"seq", entry.seq}, {"time", entry.time}, {"level", entry.level}, {"message", entry.message}});
    return HttpResponse::json(list, 200);
}

std::string localTimeText(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local));
}

HttpResponse logText(const FindChannel& find, const HttpRequest& request) {
    ChannelLookup lookup = lookupChannel(find, request, false);
    if (lookup.error) return *lookup.error;
    HttpResponse answer;
    answer.contentType = "text/plain; charset=utf-8";
    for (const LumoraLog::Entry& entry : lookup.channel->log()->entries(SIZE_MAX, 0)) {
        // Floor division keeps times before 1970 in range too.
        const std::int64_t seconds = entry.time >= 0 ? entry.time / 1000 : -((-entry.time + 999) / 1000);
        answer.body += fmt::format("{}.{:03}  {:<5}  {}\n", localTimeText(seconds), entry.time - seconds * 1000,
                                   entry.level, entry.message);
    }
    answer.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"lumora-{}.log\"", request.param("id")));
    answer.headers.emplace_back("Cache-Control", "no-store");
    return answer;
}

} // namespace

ChannelLookup lookupChannel(const FindChannel& find, const HttpRequest& request, bool needLumora) {
    ChannelLookup lookup;
    lookup.channel = find(request.param("id"));
    if (!lookup.channel) {
        lookup.error = HttpResponse::error(404, "channel not found");
        return lookup;
    }
    lookup.config = lookup.channel->config();
    if (needLumora && !isLumoraChannel(lookup.config))
        lookup.error = HttpResponse::error(409, "this is not a Lumora channel");
    return lookup;
}

void registerLumoraRoutes(web::HttpServer& server, LumoraHost host) {
    const std::string base = "/api/channels/:id/lumora/";
    const FindChannel find = host.channel;

    server.route("GET", base + "layouts", [host](const HttpRequest& r) { return listLayouts(host, r); });
    server.route("GET", base + "mask", [host](const HttpRequest& r) { return maskInfo(host, r); });
    server.route("GET", base + "picture", [host](const HttpRequest& r) { return picture(host, r); });
    server.route("GET", base + "video-copies", [host](const HttpRequest& r) { return videoCopies(host, r); });
    server.route("GET", "/api/media-cache",
                 [](const HttpRequest&) { return HttpResponse::json(MediaCache::instance().statusJson(), 200); });
    server.route("PATCH", "/api/media-cache", [](const HttpRequest& r) { return patchMediaCache(r); });
    server.route("DELETE", "/api/media-cache", [](const HttpRequest& r) {
        const std::uint64_t freed = MediaCache::instance().clear(r.queryParam("key"));
        return HttpResponse::json(Json{{"freed", freed}}, 200);
    });
    server.route("PUT", base + "files", [host](const HttpRequest& r) { return putLayoutFile(host, r); });
    server.route("DELETE", base + "files", [host](const HttpRequest& r) { return deleteLayoutFile(host, r); });
    server.route("POST", base + "reload", [find](const HttpRequest& r) {
        ChannelLookup lookup = lookupChannel(find, r, false);
        if (lookup.error) return *lookup.error;
        return lookup.channel->reloadLayouts() ? HttpResponse::noContent() : HttpResponse::error(409, kNotRunning);
    });
    server.route("GET", base + "inspect", [find](const HttpRequest& r) { return inspect(find, r); });
    server.route("GET", base + "preview.jpg", [find](const HttpRequest& r) { return previewPicture(find, r); });
    server.route("POST", base + "packet", [find](const HttpRequest& r) { return sendPacket(find, r); });
    server.route("GET", base + "log", [find](const HttpRequest& r) { return logEntries(find, r); });
    server.route("GET", base + "log.txt", [find](const HttpRequest& r) { return logText(find, r); });
    server.route("DELETE", base + "log", [find](const HttpRequest& r) {
        ChannelLookup lookup = lookupChannel(find, r, false);
        if (lookup.error) return *lookup.error;
        lookup.channel->log()->clear();
        return HttpResponse::noContent();
    });
}

} // namespace qn::channel
