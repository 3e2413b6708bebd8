#include "lumoranative/OGrafRoutes.h"

#include "lumoranative/AmcpCommands.h"
#include "lumoranative/Application.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

namespace lumoranative {

using qn::web::HttpRequest;
using qn::web::HttpResponse;
using qn::web::Json;

namespace {

constexpr const char* ograf = "/ograf/v1";
constexpr const char* badTarget = "renderTarget must be {\"layer\": 0..9999}";
constexpr const char* noRenderer = "No renderer with this id";
constexpr const char* noGraphic = "No graphic with this id";

HttpResponse notFound(const HttpRequest& request, const std::string& detail) {
    return problemResponse(404, "Not Found", detail, request.path);
}

Json targetJson(std::int64_t layer) { return Json{{"layer", layer}}; }

Json instanceEntry(const Json& reported, const std::vector<GraphicsLibrary::Graphic>& graphics) {
    const std::string graphicId = reported.getString("graphicId", "");
    Json graphic{{"id", graphicId}, {"name", graphicId}};
    for (const auto& g : graphics)
        if (g.id == graphicId) {
            graphic = graphicSummaryJson(g);
            break;
        }
    return Json{{"graphicInstanceId", reported.get("graphicInstanceId")}, {"graphic", graphic}};
}

// The page's last report grouped by layer, layers ascending.
std::map<std::int64_t, Json> graphicsByLayer(ChannelHandle& channel, GraphicsLibrary& library) {
    std::map<std::int64_t, Json> groups;
    const Json state = channel.graphicsState();
    if (!state.isArray()) return groups;
    const auto graphics = library.list();
    for (const auto& reported : state.items()) {
        Json& group = groups[reported.getInt("layer", 0)];
        if (!group.isArray()) group = Json::array();
        group.pushBack(instanceEntry(reported, graphics));
    }
    return groups;
}

Json targetObject(std::int64_t layer, Json instances) {
    return Json{{"renderTarget", targetJson(layer)},
                {"name", fmt::format("Layer {}", layer)},
                {"graphicInstances", instances.isArray() ? std::move(instances) : Json::array()}};
}

HttpResponse pageProblem(const HttpRequest& request, const PageResult& result, int notFoundStatus,
                         const char* notFoundTitle, const char* otherTitle) {
    if (result.status == 404) return problemResponse(notFoundStatus, notFoundTitle, result.message, request.path);
    if (result.status == 550) return problemResponse(550, "Graphic Error", result.message, request.path);
    return problemResponse(500, otherTitle, result.message, request.path);
}

std::string withoutLeadingDotSlash(std::string text) {
    while (text.rfind("./", 0) == 0) text.erase(0, 2);
    return text;
}

} // namespace

HttpResponse problemResponse(int status, const std::string& title, const std::string& detail,
                             const std::string& instance) {
    Json body{{"type", "about:blank"}, {"title", title}, {"status", status}, {"detail", detail}, {"instance", instance}};
    HttpResponse answer = HttpResponse::json(body, status);
    answer.contentType = "application/problem+json; charset=utf-8";
    return answer;
}

std::optional<int> parseRenderTargetLayer(const Json& target) {
    const Json& layer = target.get("layer");
    std::int64_t value = -1;
    if (layer.isInteger()) {
        value = layer.asInt(-1);
    } else if (layer.isDouble()) {
        const double d = std::round(layer.asDouble(-1));
        if (!(d >= 0 && d <= 9999)) return std::nullopt;
        value = static_cast<std::int64_t>(d);
    } else if (layer.isString()) {
        const std::string text = layer.asString("");
        if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const std::string digits = text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
        if (digits.size() > 4) return std::nullopt;
        value = std::stoll(digits);
    } else {
        return std::nullopt;
    }
    if (value < 0 || value > 9999) return std::nullopt;
    return static_cast<int>(value);
}

Json graphicSummaryJson(const GraphicsLibrary::Graphic& graphic) {
    Json summary{{"id", graphic.id}, {"name", graphic.manifest.getString("name", "")}};
    if (graphic.manifest.has("description")) summary["description"] = graphic.manifest.get("description");
    if (graphic.manifest.get("thumbnails").isArray()) summary["thumbnails"] = graphic.manifest.get("thumbnails");
    return summary;
}

std::string isoTime(std::int64_t ms) {
    const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const std::chrono::sys_seconds time{std::chrono::seconds(seconds)};
    return fmt::format("{:%FT%TZ}", time);
}

Json describeRenderer(ChannelHandle& channel, GraphicsLibrary& library) {
    const ChannelConfig config = channel.config();
    const auto channelStatus = channel.status();
    const bool running = channelStatus ? channelStatus->getBool("running", false) : channel.isRunning();
    Json status;
    if (!running)
        status = Json{{"status", "ERROR"}, {"message", "The channel is stopped"}};
    else if (channel.pageDown())
        status = Json{{"status", "ERROR"}, {"message", "The channel's page is down"}};
    else if (channel.pageReady())
        status = Json{{"status", "OK"}, {"message", "Running"}};
    else
        status = Json{{"status", "WARNING"}, {"message", "The channel's page is loading"}};

    Json layerProperty{{"type", "integer"}, {"title", "Layer"}, {"minimum", 0}, {"maximum", 9999}};
    Json required = Json::array();
    required.pushBack("layer");
    Json schema{{"type", "object"}, {"properties", Json{{"layer", layerProperty}}}, {"required", required}};

    Json targets = Json::array();
    for (auto& [layer, instances] : graphicsByLayer(channel, library)) targets.pushBack(targetObject(layer, instances));

    return Json{{"id", config.id},
                {"name", config.name},
                {"description", "Lumora Native: graphics above the layouts"},
                {"customActions", Json::array()},
                {"renderCharacteristics", renderCharacteristicsJson(config)},
                {"renderTargetSchema", schema},
                {"status", status},
                {"renderTargets", targets}};
}

void Application::registerOGrafRoutes() {
    const std::string base = ograf;
    auto library = graphicsLibrary_;

    server.route("GET", base, [](const HttpRequest&) {
        Json author{{"name", "Varnel"}, {"url", "https://www.varnel.com"}};
        return HttpResponse::json(Json{{"name", appName},
                                       {"description", "Lumora layouts and OGraf graphics to NDI, SDI and windows"},
                                       {"author", author},
                                       {"version", appVersion}},
                                  200);
    });
    server.route("GET", base + "/graphics", [library](const HttpRequest&) {
        Json graphics = Json::array();
        for (const auto& graphic : library->list()) graphics.pushBack(graphicSummaryJson(graphic));
        return HttpResponse::json(Json{{"graphics", graphics}}, 200);
    });
    server.route("GET", base + "/graphics/:graphicId", [library](const HttpRequest& request) {
        const auto graphic = library->find(request.param("graphicId"));
        if (!graphic) return notFound(request, noGraphic);
        Json metadata{{"createdAt", isoTime(graphic->modified)}, {"updatedAt", isoTime(graphic->modified)}};
        return HttpResponse::json(Json{{"graphic", graphic->manifest}, {"metadata", metadata}}, 200);
    });
    server.route("DELETE", base + "/graphics/:graphicId", [](const HttpRequest& request) {
        return problemResponse(501, "Not Implemented", "Graphics are files in the graphics folder: delete them there",
                               request.path);
    });
    server.route("GET", base + "/graphics/:graphicId/thumbnail", [library](const HttpRequest& request) {
        const auto graphic = library->find(request.param("graphicId"));
        if (!graphic) return notFound(request, noGraphic);
        const Json& thumbnails = graphic->manifest.get("thumbnails");
        if (!thumbnails.isArray() || thumbnails.items().empty()) return notFound(request, "The graphic has no thumbnail");
        const std::string file = thumbnails.items()[0].getString("file", "");
        const auto opened = library->openFile(graphic->folderPrefix + withoutLeadingDotSlash(file));
        HttpResponse answer;
        if (!opened || !qn::channel::readBytesAt(opened->fd.get(), 0, opened->size, answer.body))
            return notFound(request, "The thumbnail file is missing");
        answer.contentType = imageMimeType(file);
        return answer;
    });
    server.route("GET", base + "/renderers", [this](const HttpRequest&) {
        Json renderers = Json::array();
        if (channel) {
            const ChannelConfig current = channel->config();
            renderers.pushBack(Json{{"id", current.id}, {"name", current.name}});
        }
        return HttpResponse::json(Json{{"renderers", renderers}}, 200);
    });
    server.route("GET", base + "/renderers/:rendererId", [this, library](const HttpRequest& request) {
        const auto renderer = findChannel(request.param("rendererId"));
        if (!renderer) return notFound(request, noRenderer);
        return HttpResponse::json(Json{{"renderer", describeRenderer(*renderer, *library)}}, 200);
    });
    server.route("GET", base + "/renderers/:rendererId/target", [this, library](const HttpRequest& request) {
        const auto renderer = findChannel(request.param("rendererId"));
        if (!renderer) return notFound(request, noRenderer);
        const auto target = Json::parse(request.queryParam("renderTarget"));
        const auto layer = target ? parseRenderTargetLayer(*target) : std::nullopt;
        if (!layer) return notFound(request, badTarget);
        auto groups = graphicsByLayer(*renderer, *library);
        return HttpResponse::json(targetObject(*layer, groups[*layer]), 200);
    });
    server.route("POST", base + "/renderers/:rendererId/customActions/:customActionId",
                 [this](const HttpRequest& request) {
                     if (!findChannel(request.param("rendererId"))) return notFound(request, noRenderer);
                     return notFound(request, "The renderer has no custom actions");
                 });

    // The instance routes: renderer, then body, then render target.
    struct Checked {
        std::shared_ptr<ChannelHandle> renderer;
        Json body;
        int layer = 0;
    };
    const auto check = [this](const HttpRequest& request, bool needTarget,
                              HttpResponse& problem) -> std::optional<Checked> {
        Checked checked;
        checked.renderer = findChannel(request.param("rendererId"));
        if (!checked.renderer) {
            problem = notFound(request, noRenderer);
            return std::nullopt;
        }
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) {
            problem = problemResponse(400, "Bad Request", error, request.path);
            return std::nullopt;
        }
        checked.body = *body;
        if (needTarget) {
            const auto layer = parseRenderTargetLayer(checked.body.get("renderTarget"));
            if (!layer) {
                problem = notFound(request, badTarget);
                return std::nullopt;
            }
            checked.layer = *layer;
        }
        return checked;
    };

    server.route("PUT", base + "/renderers/:rendererId/target/graphicInstance/clear", [check](const HttpRequest& request) {
        HttpResponse problem;
        auto checked = check(request, false, problem);
        if (!checked) return problem;
        Json filters = Json::array();
        for (const auto& element : checked->body.get("filters").items()) {
            Json filter = Json::object();
            if (element.has("renderTarget")) {
                const auto layer = parseRenderTargetLayer(element.get("renderTarget"));
                if (!layer) return notFound(request, badTarget);
                filter["layer"] = *layer;
            }
            if (element.get("graphicId").isString()) filter["graphicId"] = element.get("graphicId");
            if (element.get("graphicInstanceId").isString())
                filter["graphicInstanceId"] = element.get("graphicInstanceId");
            filters.pushBack(std::move(filter));
        }
        const PageResult result = callPage(*checked->renderer, "graphics.clear", Json{{"filters", filters}});
        if (result.status != 200) return problemResponse(500, "Internal Server Error", result.message, request.path);
        Json cleared = Json::array();
        for (const auto& entry : result.value.get("cleared").items())
            cleared.pushBack(Json{{"renderTarget", targetJson(entry.getInt("layer", 0))},
                                  {"graphicInstanceId", entry.get("graphicInstanceId")}});
        return HttpResponse::json(Json{{"graphicInstances", cleared}}, 200);
    });

    server.route("POST", base + "/renderers/:rendererId/target/graphicInstance/load",
                 [check, library](const HttpRequest& request) {
                     HttpResponse problem;
                     auto checked = check(request, true, problem);
                     if (!checked) return problem;
                     const auto graphic = library->find(checked->body.getString("graphicId", ""));
                     if (!graphic) return notFound(request, noGraphic);
                     Json arguments{{"graphicId", graphic->id},
                                    {"moduleUrl", GraphicsLibrary::moduleUrl(*graphic)},
                                    {"layer", checked->layer},
                                    {"data", checked->body.get("params").get("data")},
                                    {"renderCharacteristics", renderCharacteristicsJson(checked->renderer->config())}};
                     const PageResult result = callPage(*checked->renderer, "graphics.load", arguments);
                     if (result.status != 200) return pageProblem(request, result, 404, "Error", "Error");
                     Json answer{{"graphicInstanceId", result.value.get("graphicInstanceId")},
                                 {"statusCode", result.value.get("statusCode").asInt(200)}};
                     if (result.value.get("statusMessage").isString())
                         answer["statusMessage"] = result.value.get("statusMessage");
                     return HttpResponse::json(answer, 200);
                 });

    const auto actionRoute = [check](std::string action, bool custom) {
        return [check, action = std::move(action), custom](const HttpRequest& request) {
            HttpResponse problem;
            auto checked = check(request, true, problem);
            if (!checked) return problem;
            const std::string instanceId = checked->body.getString("graphicInstanceId", "");
            if (instanceId.empty()) return notFound(request, "graphicInstanceId is missing");
            Json params = checked->body.get("params").isObject() ? checked->body.get("params") : Json::object();
            if (custom) {
                params.erase("id");
                params["id"] = request.param("customActionId");
            }
            Json arguments{{"graphicInstanceId", instanceId},
                           {"layer", checked->layer},
                           {"action", action},
                           {"params", params}};
            const PageResult result = callPage(*checked->renderer, "graphics.action", arguments);
            if (result.status != 200) return pageProblem(request, result, 404, "Not Found", "Internal Server Error");
            Json answer{{"graphicInstanceId", instanceId},
                        {"statusCode", result.value.get("statusCode").asInt(200)}};
            for (const char* member : {"statusMessage", "currentStep", "result"})
                if (result.value.has(member) && !result.value.get(member).isNull())
                    answer[member] = result.value.get(member);
            return HttpResponse::json(answer, 200);
        };
    };
    const std::string instances = base + "/renderers/:rendererId/target/graphicInstance/";
    server.route("POST", instances + "updateAction", actionRoute("updateAction", false));
    server.route("POST", instances + "playAction", actionRoute("playAction", false));
    server.route("POST", instances + "stopAction", actionRoute("stopAction", false));
    server.route("POST", instances + "customActions/:customActionId", actionRoute("customAction", true));

    server.route("GET", "/api/graphics", [this](const HttpRequest&) {
        Json answer = graphicsSettingsToJson(graphicsSettings());
        answer["status"] = graphicsStatus();
        return HttpResponse::json(answer, 200);
    });
    server.route("PATCH", "/api/graphics", [this](const HttpRequest& request) {
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        const auto settings = parseGraphicsSettings(*body, graphicsSettings(), &error);
        if (!settings) return HttpResponse::error(400, error);
        {
            std::scoped_lock lock(configMutex, graphicsMutex);
            config.graphics = *settings;
        }
        applyGraphicsSettings();
        save();
        Json answer = graphicsSettingsToJson(graphicsSettings());
        answer["status"] = graphicsStatus();
        return HttpResponse::json(answer, 200);
    });
}

} // namespace lumoranative
