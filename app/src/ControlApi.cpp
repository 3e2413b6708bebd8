#include "lumoranative/Application.h"

#include <qn/channel/LumoraRoutes.h>

#include "lumoranative/CallerChecks.h"
#include "lumoranative/DesktopShell.h"
#include "lumoranative/TextConversion.h"

#include <qn/capture/CaptureTargets.h>
#include <qn/scanout/AudioDeviceOutput.h>
#include <qn/scanout/DeckLinkDevices.h>
#include <qn/scanout/NdiRuntime.h>
#include <qn/scanout/RecordingCodecs.h>
#include <qn/scanout/VideoMode.h>
#include <qn/web/Log.h>

#include <algorithm>
#include <system_error>

namespace lumoranative {

using qn::web::HttpRequest;
using qn::web::HttpResponse;
using qn::web::Json;

namespace fs = std::filesystem;

namespace {

constexpr const char* noFolderDialog = "no display here: the folder dialog cannot open on this computer; type the path";

// The devices the outputs can use.
Json devicesJson() {
    Json devices = Json::object();
    std::string deckLinkError;
    Json cards = Json::array();
    for (const auto& card : qn::scanout::listDeckLinkDevices(&deckLinkError))
        cards.pushBack(qn::scanout::deckLinkDeviceJson(card));
    devices["decklink"] = std::move(cards);
    Json audio = Json::array();
    for (const auto& device : qn::scanout::listAudioOutputDevices()) {
        Json item = Json::object();
        item["id"] = device.id;
        item["name"] = device.name;
        item["default"] = device.isDefault;
        audio.pushBack(std::move(item));
    }
    devices["audioOutputs"] = std::move(audio);
    devices["decklinkError"] = deckLinkError;
    devices["recordFolder"] = qn::scanout::defaultRecordingFolder();
    Json ndi = Json::object();
    std::string ndiError;
    ndi["available"] = qn::scanout::isNdiAvailable(&ndiError);
    ndi["version"] = qn::scanout::ndiVersion();
    ndi["error"] = ndiError;
    devices["ndi"] = std::move(ndi);
    return devices;
}

} // namespace

// Routes of subsystems that are not in this build yet (update,
// layout runtime, data sources, OGraf)
// are left out: their paths answer 404 until their owners register them.
qn::channel::LumoraHost Application::lumoraHost() {
    qn::channel::LumoraHost host;
    host.channel = [this](const std::string& id) -> std::shared_ptr<qn::channel::LumoraChannel> {
        const auto found = findChannel(id);
        return found ? found->lumoraChannel() : nullptr;
    };
    host.layoutsFolder = [this](const ChannelConfig& cfg) { return layoutsFolder(cfg); };
    host.scenePage = [](const std::string& sceneUrl) {
        return "<!doctype html>\n<html><head><meta charset=\"utf-8\">\n"
               "<script type=\"module\" src=\"/designer/js/scenelayout.js\" data-scene=\"" +
               sceneUrl + "\"></script>\n</head><body></body></html>\n";
    };
    return host;
}

void Application::registerRoutes() {
    layoutHost = lumoraHost();
    // Answers of the API and the event stream are for allowed origins only;
    // files (layouts, runtime, UI, graphics) stay readable by any page.
    server.setAdmission({config.allowedHosts, config.allowedOrigins, {"/api/", "/ograf/v1"}});
    server.setFallback([this](const HttpRequest& request) { return serveStaticFile(request); });
    server.setEventStream("/api/events", [this] {
        return std::vector<std::pair<std::string, std::string>>{{"status", statusJson().dump(-1)}};
    });
    registerAppRoutes();
    registerAiRoutes();
    server.route("GET", "/api/formats", [](const HttpRequest&) {
        return HttpResponse::json(qn::scanout::videoModesJson(), 200);
    });
    server.route("GET", "/api/devices", [](const HttpRequest&) { return HttpResponse::json(devicesJson(), 200); });
    server.route("GET", "/api/displays", [](const HttpRequest&) {
        Json displays = Json::array();
        for (const auto& display : qn::capture::listDisplays()) {
            Json item = Json::object();
            item["id"] = display.id;
            item["name"] = display.name;
            item["x"] = display.x;
            item["y"] = display.y;
            item["width"] = display.width;
            item["height"] = display.height;
            item["primary"] = display.primary;
            displays.pushBack(std::move(item));
        }
        return HttpResponse::json(displays, 200);
    });
    server.route("GET", "/api/log", [](const HttpRequest& request) {
        const std::string text = request.queryParam("limit");
        // Like the standard conversion: a text without a number fails the handler.
        const int limit = std::clamp(text.empty() ? 200 : std::stoi(text), 1, 500);
        Json entries = Json::array();
        for (const qn::LogEntry& entry : qn::recentLogEntries(static_cast<std::size_t>(limit))) {
            Json item = Json::object();
            item["time"] = static_cast<std::int64_t>(entry.time.time_since_epoch().count() / 10'000);
            item["level"] = std::string(qn::logLevelName(entry.level));
            item["message"] = entry.message;
            entries.pushBack(std::move(item));
        }
        return HttpResponse::json(entries, 200);
    });
    registerChannelRoutes();
    qn::channel::registerLumoraRoutes(server, layoutHost);
    registerConfigurationRoutes();
    server.route("POST", "/api/config/reveal", [this](const HttpRequest& request) {
        if (!isLocalCaller(request) || !isOwnOrigin(request, config.port))
            return HttpResponse::error(403, "the folder opens only on the computer Lumora Native runs on");
        std::string file;
        {
            std::lock_guard lock(configMutex);
            file = config.configurationFile;
        }
        const fs::path path = utf8Path(file);
        std::error_code ec;
        if (!file.empty() && fs::exists(fs::symlink_status(path, ec))) {
            revealInExplorer(path);
        } else {
            const fs::path folder = path.parent_path();
            if (file.empty() || !fs::is_directory(folder, ec))
                return HttpResponse::error(404, "the folder of the configuration is not there");
            revealInExplorer(folder);
        }
        Json ok = Json::object();
        ok["ok"] = true;
        return HttpResponse::json(ok, 200);
    });
}

void Application::registerAppRoutes() {
    server.route("GET", "/api/status", [this](const HttpRequest&) { return HttpResponse::json(statusJson(), 200); });
    server.route("POST", "/api/ui/monitors", [this](const HttpRequest& request) {
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        const MonitorsAnswer answer = monitorsHandler ? monitorsHandler(*body) : MonitorsAnswer::unavailable;
        if (answer == MonitorsAnswer::accepted) return HttpResponse::noContent();
        // Not 404: that would end the page's native monitors for good.
        if (answer == MonitorsAnswer::notAttached) return HttpResponse::error(409, "the native views are not attached yet");
        return HttpResponse::error(404, "no native monitors in this window");
    });
    server.route("POST", "/api/ui/pick-folder", [this](const HttpRequest& request) {
        if (!isLocalCaller(request) || !isOwnOrigin(request, config.port))
            return HttpResponse::error(403, "the folder dialog is only for this computer");
        std::string error;
        const auto body = request.jsonBody(&error);
        if (!body) return HttpResponse::error(400, error);
        const std::string folder = body->getString("folder", "");
        const std::string title = body->getString("title", "Choose a folder");
        // Without a display no dialog opens: "cancelled" would be a lie.
        if (!dialogsAvailable()) return HttpResponse::error(503, noFolderDialog);
        Json answer = Json::object();
        if (auto chosen = chooseFolder(title, folder))
            answer["folder"] = *chosen;
        else
            answer["cancelled"] = true;
        return HttpResponse::json(answer, 200);
    });
}

} // namespace lumoranative
