#include "lumoranative/Application.h"

#include "lumoranative/CallerChecks.h"

#include <qn/web/HttpClient.h>
#include <qn/web/Text.h>

namespace lumoranative {

using qn::web::HttpRequest;
using qn::web::HttpResponse;
using qn::web::Json;

namespace {

constexpr int messagesTimeoutSeconds = 180;

bool holdsLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

} // namespace

// The key is a secret: no answer, log line or status carries it; the routes
// only tell whether one is set. Only pages of this server may use them.
void Application::registerAiRoutes() {
    const auto settingsAnswer = [this] {
        std::lock_guard lock(configMutex);
        Json answer = Json::object();
        answer["configured"] = !config.ai.apiKey.empty();
        answer["model"] = config.ai.model;
        return HttpResponse::json(answer, 200);
    };
    const auto foreign = [this](const HttpRequest& request) { return !isOwnOrigin(request, config.port); };
    const char* foreignText = "the AI settings are only for pages of this server";

    server.route("GET", "/api/ai", [=](const HttpRequest& request) {
        if (foreign(request)) return HttpResponse::error(403, foreignText);
        return settingsAnswer();
    });

    server.route("PUT", "/api/ai", [=, this](const HttpRequest& request) {
        if (foreign(request)) return HttpResponse::error(403, foreignText);
        std::string error;
        auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        if (!body->isObject()) return HttpResponse::error(400, "a JSON object");
        qn::makeValidUtf8(*body);
        const Json& key = body->get("apiKey");
        // Only a string sets the key (null leaves it): another kind must not
        // read as the empty text, which would erase it.
        if (!key.isNull() && !key.isString()) return HttpResponse::error(400, "the API key must be a string");
        const Json& model = body->get("model");
        // A line break would let the key add header lines to the request.
        if (!key.isNull() && holdsLineBreak(key.asString("")))
            return HttpResponse::error(400, "the API key must not hold line breaks");
        {
            std::lock_guard lock(configMutex);
            if (key.isString()) config.ai.apiKey = key.asString("");
            if (!model.isNull() && !model.asString("").empty()) config.ai.model = model.asString("");
        }
        save();
        return settingsAnswer();
    });

    server.route("POST", "/api/ai/messages", [=, this](const HttpRequest& request) {
        if (foreign(request)) return HttpResponse::error(403, foreignText);
        AiSettings ai;
        {
            std::lock_guard lock(configMutex);
            ai = config.ai;
        }
        if (ai.apiKey.empty()) return HttpResponse::error(409, "no Claude API key yet (the designer asks for one)");
        if (holdsLineBreak(ai.apiKey))
            return HttpResponse::error(409, "the stored Claude API key holds a line break: set it again");
        std::string error;
        auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        if (!body->isObject()) return HttpResponse::error(400, "a Messages API request");
        (*body)["model"] = ai.model;
        body->erase("stream");
        if (body->get("fallbacks").isNull()) (*body)["fallbacks"] = "default";

        const std::vector<std::string> headers = {
            "Content-Type: application/json",
            "x-api-key: " + ai.apiKey,
            "anthropic-version: 2026-10-21",
            "anthropic-beta: server-side-fallback-2026-07-01",
        };
        std::string failure;
        const auto result = qn::web::httpPost(ai.endpoint, body->dump(-1), headers, messagesTimeoutSeconds, &failure);
        if (!result) return HttpResponse::error(502, "Claude can't be reached: " + failure);
        if (result->status < 100 || result->status > 999)
            return HttpResponse::error(502, "Claude can't be reached: the answer had no status");
        HttpResponse answer;
        answer.status = result->status;
        answer.body = result->body;
        return answer;
    });
}

} // namespace lumoranative
