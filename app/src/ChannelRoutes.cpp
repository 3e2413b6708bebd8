#include "lumoranative/Application.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <qn/web/Text.h>

namespace lumoranative {

using qn::web::HttpRequest;
using qn::web::HttpResponse;
using qn::web::Json;

namespace {

HttpResponse shuttingDown() { return HttpResponse::error(503, "shutting down"); }

// The leading decimal number of the text (none: 0), clamped to 64..3840.
unsigned snapshotWidth(const std::string& text) {
    if (text.empty()) return 480;
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits > 6) return 3840; // more digits than the clamp can use
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    return std::clamp(value, 64u, 3840u);
}

} // namespace

void Application::registerChannelRoutes() {
    // The channel of the path, or the answer that ends the request: 404 for
    // any id but "main", 503 naming what is missing when the build has no
    // channel engine.
    const auto lookup = [this](const HttpRequest& request,
                               HttpResponse& refusal) -> std::shared_ptr<ChannelHandle> {
        auto found = findChannel(request.param("id"));
        if (found) return found;
        refusal = request.param("id") == "main" ? HttpResponse::error(503, channelMissing_)
                                                : HttpResponse::error(404, "channel not found");
        return nullptr;
    };
    const auto document = [this] { return HttpResponse::json(channelStatus(), 200); };

    server.route("GET", "/api/channels", [this](const HttpRequest&) {
        if (!channel) return HttpResponse::error(503, channelMissing_);
        Json list = Json::array();
        list.pushBack(channelStatus());
        return HttpResponse::json(list, 200);
    });

    server.route("GET", "/api/channels/:id", [=](const HttpRequest& request) {
        HttpResponse refusal;
        if (!lookup(request, refusal)) return refusal;
        return document();
    });

    const auto change = [=, this](const HttpRequest& request) {
        if (stopping) return shuttingDown();
        HttpResponse refusal;
        auto found = lookup(request, refusal);
        if (!found) return refusal;
        std::string error;
        auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        qn::makeValidUtf8(*body);
        if (body->has("source") && body->get("source").asString("") != "lumora")
            return HttpResponse::error(400, "the source of Lumora Native is always its Lumora layouts");
        auto merged = parseChannelConfig(*body, found->config(), &error);
        if (!merged) return HttpResponse::error(400, error);
        pinMainChannel(*merged);
        if (const std::string conflict = checkLumoraPort(*merged); !conflict.empty())
            return HttpResponse::error(409, conflict);
        std::string missing;
        if (!found->update(*merged, &missing)) {
            // A channel that took the settings but did not start again keeps
            // them (they are saved), yet this is no success.
            const bool taken = found->config() == *merged;
            if (taken) save();
            return HttpResponse::error(taken ? 500 : 503, missing);
        }
        save();
        return document();
    };
    server.route("PUT", "/api/channels/:id", change);
    server.route("PATCH", "/api/channels/:id", change);

    server.route("POST", "/api/channels/:id/start", [=, this](const HttpRequest& request) {
        if (stopping) return shuttingDown();
        HttpResponse refusal;
        auto found = lookup(request, refusal);
        if (!found) return refusal;
        if (const std::string conflict = checkLumoraPort(found->config()); !conflict.empty())
            return HttpResponse::error(409, conflict);
        if (!found->start()) return HttpResponse::error(500, "the channel failed to start (see log)");
        return document();
    });

    server.route("POST", "/api/channels/:id/stop", [=](const HttpRequest& request) {
        HttpResponse refusal;
        auto found = lookup(request, refusal);
        if (!found) return refusal;
        found->stop();
        return document();
    });

    server.route("POST", "/api/channels/:id/restart", [=, this](const HttpRequest& request) {
        if (stopping) return shuttingDown();
        HttpResponse refusal;
        auto found = lookup(request, refusal);
        if (!found) return refusal;
        found->stop();
        found->start();
        return document();
    });

    server.route("POST", "/api/channels/:id/outputs/:output/record", [=, this](const HttpRequest& request) {
        if (stopping) return shuttingDown();
        HttpResponse refusal;
        auto found = lookup(request, refusal);
        if (!found) return refusal;
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        const Json& on = body->get("on");
        if (!found->setRecording(request.param("output"), on.isNull() ? true : on.asBool(true), &error))
            return HttpResponse::error(409, error);
        return document();
    });

    server.route("POST", "/api/channels/:id/reload", [=](const HttpRequest& request) {
        HttpResponse refusal;
        auto found = lookup(request, refusal);
        if (!found) return refusal;
        const auto body = request.jsonBody();
        bool ignoreCache = false;
        if (body) {
            const Json& value = body->get("ignoreCache");
            ignoreCache = value.isNull() ? true : value.asBool(true);
        }
        std::string missing;
        if (!found->reload(ignoreCache, &missing)) return HttpResponse::error(503, missing);
        return HttpResponse::noContent();
    });

    server.route("GET", "/api/channels/:id/preview.jpg", [=](const HttpRequest& request) {
        HttpResponse refusal;
        auto found = lookup(request, refusal);
        if (!found) return refusal;
        const bool checkerboard = request.queryParam("bg") != "black";
        std::string missing;
        const auto picture = found->snapshot(snapshotWidth(request.queryParam("width")), checkerboard, &missing);
        if (!picture) return HttpResponse::error(503, missing);
        if (picture->empty()) return HttpResponse::error(503, "no frame available");
        HttpResponse answer;
        answer.contentType = "image/jpeg";
        answer.body.assign(picture->begin(), picture->end());
        answer.headers.emplace_back("Cache-Control", "no-store");
        return answer;
    });
}

} // namespace lumoranative
