#include "lumoranative/Application.h"

#include "lumoranative/DesktopShell.h"
#include "lumoranative/TextConversion.h"

#include <qn/browser/UiThread.h>
#include <qn/scanout/NdiRuntime.h>
#include <qn/web/Log.h>

#include <chrono>

#ifndef QN_BUILD_TIME
#define QN_BUILD_TIME ""
#endif

namespace lumoranative {

using qn::web::Json;

Json recentEntryJson(const std::string& path) {
    Json entry = Json::object();
    entry["file"] = path;
    entry["name"] = path.empty() ? std::string() : pathUtf8(utf8Path(path).stem());
    return entry;
}

Json Application::statusJson() {
    std::string ndiError;
    const bool ndiAvailable = qn::scanout::isNdiAvailable(&ndiError);

    Json configuration;
    {
        std::lock_guard lock(configMutex);
        configuration = recentEntryJson(config.configurationFile);
        Json recent = Json::array();
        for (const std::string& entry : config.recent)
            if (!samePath(utf8Path(entry), utf8Path(config.configurationFile))) recent.pushBack(recentEntryJson(entry));
        configuration["recent"] = std::move(recent);
    }

    Json app = Json::object();
    app["name"] = appName;
    app["version"] = appVersion;
    app["buildTime"] = QN_BUILD_TIME;
    app["decklink"] = deckLinkVersion;
    app["gpu"] = gpu ? gpu->description() : std::string();
    app["gpuRendering"] = config.gpu && softwareAdapter.empty();
    app["softwareAdapter"] = softwareAdapter;
    app["ndi"] = ndiAvailable ? qn::scanout::ndiVersion() : std::string();
    app["ndiError"] = ndiError;
    app["browsers"] = qn::browser::browsers::count();
    app["dialogs"] = dialogsAvailable();

    Json status = Json::object();
    status["configuration"] = std::move(configuration);
    status["app"] = std::move(app);
    status["channel"] = channel ? channelStatus() : Json();
    status["graphics"] = graphicsStatus();
    status["update"] = updates ? updates->statusJson() : Json();
    return status;
}

Json Application::channelStatus() {
    const ChannelConfig cfg = channel->config();
    Json status;
    if (auto engineStatus = channel->status()) {
        status = std::move(*engineStatus);
    } else {
        // The engine has no status document yet: only what it can tell.
        status = Json::object();
        status["running"] = channel->isRunning();
    }
    Json lumora = status.get("lumora").isObject() ? status.get("lumora") : Json::object();
    lumora["folder"] = pathUtf8(layoutsFolder(cfg));
    status["lumora"] = std::move(lumora);
    Json document = Json::object();
    document["config"] = channelConfigToJson(cfg);
    document["status"] = std::move(status);
    return document;
}

void Application::statusRound(bool picturesDue, bool cycleDue) {
    if (picturesDue && server.eventClientCount() > 0) sendEvent("pictures", R"([{"channel":"main"}])");
    if (!cycleDue) return;
    if (configDirty.exchange(false)) save();
    if (!stopping && server.eventClientCount() > 0) sendEvent("status", statusJson().dump(-1));
}

void Application::statusLoop() {
    using Clock = std::chrono::steady_clock;
    auto due = Clock::now() + std::chrono::seconds(1);
    while (!stopping) {
        bool pictures = false;
        {
            std::unique_lock lock(statusMutex);
            statusWake.wait_until(lock, due, [&] { return stopping.load() || picturesChanged; });
            pictures = picturesChanged;
            picturesChanged = false;
        }
        if (stopping) return;
        const auto now = Clock::now();
        const bool cycleDue = now >= due;
        if (cycleDue) due = now + std::chrono::seconds(1);
        statusRound(pictures, cycleDue);
    }
}

} // namespace lumoranative
