#include "lumoranative/DataSourceRoutes.h"

#include <qn/channel/DataSources.h>
#include <qn/channel/RaceResultOperations.h>
#include <qn/channel/ZeitScoreSchema.h>
#include <qn/web/HttpServer.h>

#include <algorithm>

namespace qn::channel {

using qn::web::HttpRequest;
using qn::web::HttpResponse;
using qn::web::Json;

namespace {

// The RACE RESULT key never leaves the program in an answer.
Json sourcesAnswer(const DataSources& sources) {
    Json list = sources.status();
    Json masked = Json::array();
    for (Json item : list.items()) {
        if (item.get("raceResult").isObject() && !item.get("raceResult").getString("apiKey", "").empty())
            item["raceResult"]["apiKey"] = "";
        masked.pushBack(std::move(item));
    }
    Json ports = Json::array();
    for (const auto& port : DataSources::serialPorts()) ports.pushBack(port);
    return Json{{"sources", std::move(masked)}, {"serialPorts", std::move(ports)}};
}

// The editor gets the key masked and sends it back empty unless the user
// typed a new one: an empty key keeps the stored one.
void keepStoredKeys(std::vector<DataSourceConfig>& list, const std::vector<DataSourceConfig>& current) {
    for (auto& source : list) {
        if (source.type != "raceresult" || !source.raceResult.apiKey.empty()) continue;
        const auto stored = std::find_if(current.begin(), current.end(), [&](const DataSourceConfig& c) {
            return c.type == "raceresult" && c.name == source.name;
        });
        if (stored != current.end()) source.raceResult.apiKey = stored->raceResult.apiKey;
    }
}

// The RACE RESULT settings an editor helper asks with; a stored key stays in
// the program: an empty one is taken from the source the form edits.
std::optional<DataSourceConfig::RaceResult> raceResultSettingsFromBody(const Json& body, const DataSources& sources,
                                                                      std::string* error) {
    if (!body.isObject() || !body.get("raceResult").isObject()) {
        *error = "the body needs \"raceResult\"";
        return std::nullopt;
    }
    const Json source{{"name", "RaceResult"}, {"type", "raceresult"}, {"raceResult", body.get("raceResult")}};
    auto parsed = parseDataSourceConfig(source, DataSourceConfig{}, error);
    if (!parsed) return std::nullopt;
    if (parsed->raceResult.apiKey.empty()) {
        if (const std::string* name = body.get("source").stringPtr())
            for (const auto& c : sources.configs())
                if (c.name == *name && c.type == "raceresult") parsed->raceResult.apiKey = c.raceResult.apiKey;
    }
    return parsed->raceResult;
}

} // namespace

void registerDataSourceRoutes(qn::web::HttpServer& server, std::shared_ptr<DataSources> sources,
                              std::function<void()> save) {
    server.route("GET", "/api/sources",
                 [sources](const HttpRequest&) { return HttpResponse::json(sourcesAnswer(*sources), 200); });

    server.route("PUT", "/api/sources", [sources, save](const HttpRequest& request) {
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        const Json& listJson = body->isObject() ? body->get("sources") : *body;
        auto list = parseDataSourceConfigs(listJson, &error);
        if (!list) return HttpResponse::error(400, error);
        keepStoredKeys(*list, sources->configs());
        sources->apply(std::move(*list));
        if (save) save();
        return HttpResponse::json(sourcesAnswer(*sources), 200);
    });

    server.route("GET", "/api/sources/:name", [sources](const HttpRequest& request) {
        const std::string name = request.param("name");
        const auto configs = sources->configs();
        if (std::none_of(configs.begin(), configs.end(), [&](const DataSourceConfig& c) { return c.name == name; }))
            return HttpResponse::error(404, "no such source");
        return HttpResponse::json(Json{{"name", name}, {"result", sources->value(name)}}, 200);
    });

    server.route("POST", "/api/sources/:name/restart", [sources](const HttpRequest& request) {
        return sources->restart(request.param("name")) ? HttpResponse::noContent()
                                                       : HttpResponse::error(404, "no such source");
    });

    const auto refresh = [sources](const HttpRequest& request) {
        return sources->refresh(request.param("name")) ? HttpResponse::noContent()
                                                       : HttpResponse::error(404, "no such source");
    };
    server.route("POST", "/api/sources/:name/refresh", refresh);
    server.route("GET", "/api/sources/:name/refresh", refresh); // a RACE RESULT webhook calls this address

    server.route("POST", "/api/raceresult/schema", [sources](const HttpRequest& request) {
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        const auto settings = raceResultSettingsFromBody(*body, *sources, &error);
        if (!settings) return HttpResponse::error(400, error);
        Json schema = raceResultSchema(*settings, &error);
        if (schema.isNull()) return HttpResponse::error(502, error);
        return HttpResponse::json(schema, 200);
    });

    server.route("POST", "/api/raceresult/webhook", [sources](const HttpRequest& request) {
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        const auto settings = raceResultSettingsFromBody(*body, *sources, &error);
        if (!settings) return HttpResponse::error(400, error);
        const auto id = createRaceResultWebhook(*settings, body->getString("name", "Lumora"),
                                                body->getString("url", ""),
                                                static_cast<int>(body->getInt("type", 2)), &error);
        if (!id) return HttpResponse::error(502, error);
        return HttpResponse::json(Json{{"id", *id}}, 200);
    });

    server.route("POST", "/api/zeitscore/schema", [](const HttpRequest& request) {
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        if (!body->isObject() || !body->get("zeitScore").isObject())
            return HttpResponse::error(400, "the body needs \"zeitScore\"");
        const Json source{{"name", "ZeitScore"}, {"type", "zeitscore"}, {"zeitScore", body->get("zeitScore")}};
        const auto parsed = parseDataSourceConfig(source, DataSourceConfig{}, &error);
        if (!parsed) return HttpResponse::error(400, error);
        Json schema = zeitScoreSchema(parsed->zeitScore, &error);
        if (schema.isNull()) return HttpResponse::error(502, error);
        return HttpResponse::json(schema, 200);
    });
}

} // namespace qn::channel
