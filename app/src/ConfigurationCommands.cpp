// Open, new, save as, import and apply of configuration documents, the
// recent list, dropped files, and the document loaded at start-up.
#include "lumoranative/Application.h"

#include "lumoranative/CallerChecks.h"
#include "lumoranative/DesktopShell.h"
#include "lumoranative/JsonFiles.h"
#include "lumoranative/TextConversion.h"

#include <qn/channel/DataSources.h>
#include <qn/web/Log.h>
#include <qn/web/Text.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace lumoranative {

using qn::web::HttpRequest;
using qn::web::HttpResponse;
using qn::web::Json;

namespace fs = std::filesystem;

namespace {

constexpr std::size_t recentLimit = 8;
constexpr int dropWaitMs = 1000;
constexpr const char* shuttingDown = "Lumora Native is shutting down";
constexpr const char* cannotWrite = "the file can't be written there";
constexpr const char* noFileDialog =
    "no display here: the file dialog cannot open on this computer; open a recent configuration instead";

fs::path absoluteNormal(const fs::path& path) { return fs::absolute(path).lexically_normal(); }

bool fileExists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec)) && !ec;
}

fs::path withDocumentExtension(fs::path path) {
    if (path.extension().string() != configurationExtension) path += configurationExtension;
    return path;
}

GraphicsSettings defaultGraphics() { return GraphicsSettings{}; }

} // namespace

void Application::setConfigurationPath(const fs::path& path) {
    config.configurationFile = path.empty() ? std::string() : pathUtf8(path);
    std::lock_guard lock(configFolderMutex);
    configFolder = path.empty() ? fs::path() : path.parent_path();
}

void Application::rememberConfiguration(const fs::path& path) {
    setConfigurationPath(path);
    settingsFiles.forgetDocumentText();
    auto& recent = config.recent;
    recent.erase(std::remove_if(recent.begin(), recent.end(),
                                [&](const std::string& entry) { return samePath(utf8Path(entry), path); }),
                 recent.end());
    recent.insert(recent.begin(), config.configurationFile);
    if (recent.size() > recentLimit) recent.resize(recentLimit);
}

AppConfig Application::configCopy() {
    std::lock_guard lock(configMutex);
    return config;
}

std::string Application::configurationFile() {
    std::lock_guard lock(configMutex);
    return config.configurationFile;
}

std::vector<std::string> Application::recentConfigurations() {
    std::lock_guard lock(configMutex);
    return config.recent;
}

bool Application::documentWritten() {
    std::lock_guard lock(configMutex);
    return !settingsFiles.lastDocumentText().empty();
}

void Application::setDroppedFiles(std::vector<fs::path> files) {
    {
        std::lock_guard lock(droppedMutex);
        droppedFiles = std::move(files);
        dropResolving = false;
    }
    droppedChanged.notify_all();
}

void Application::setDropResolving(bool resolving) {
    {
        std::lock_guard lock(droppedMutex);
        dropResolving = resolving;
    }
    droppedChanged.notify_all();
}

void Application::broadcastStatus() {
    if (channel && !stopping && server.eventClientCount() > 0) sendEvent("status", statusJson().dump(-1));
}

std::optional<ParsedConfiguration> Application::parseConfiguration(const Json& document, std::string& error,
                                                                   bool* invalid) {
    if (invalid) *invalid = false;
    ChannelConfig base;
    if (channel) {
        base = channel->config();
    } else {
        std::lock_guard lock(configMutex);
        base = config.channel;
    }
    auto parsed = lumoranative::parseConfiguration(document, base, config.port, error, invalid);
    if (parsed && parsed->sources) settingsFiles.sourceKeys().openAll(*parsed->sources);
    return parsed;
}

void Application::applyConfiguration(const ParsedConfiguration& parsed, bool saveWithoutChannel) {
    if (!channel) {
        {
            std::lock_guard lock(configMutex);
            if (parsed.channel) config.channel = *parsed.channel;
            if (parsed.sources) config.sources = *parsed.sources;
            if (parsed.graphics) {
                std::lock_guard graphicsLock(graphicsMutex);
                config.graphics = *parsed.graphics;
            }
        }
        if (parsed.sources && sources) sources->apply(*parsed.sources);
        if (saveWithoutChannel) save();
        return;
    }
    if (parsed.sources) {
        {
            std::lock_guard lock(configMutex);
            config.sources = *parsed.sources;
        }
        if (sources) sources->apply(*parsed.sources);
    }
    if (parsed.graphics) {
        {
            std::scoped_lock lock(configMutex, graphicsMutex);
            config.graphics = *parsed.graphics;
        }
        applyGraphicsSettings();
    }
    if (parsed.channel) {
        std::string missing;
        if (!channel->update(*parsed.channel, &missing))
            qn::logWarn("The channel did not take the configuration's settings: {}", missing);
    }
    save();
}

std::string Application::openConfiguration(const fs::path& path, bool* invalid) {
    std::lock_guard command(commandMutex);
    if (invalid) *invalid = false;
    if (stopping) return shuttingDown;
    const fs::path p = absoluteNormal(path);
    std::string error;
    const auto json = readJsonFile(p, &error);
    if (!json) {
        if (!fileExists(p)) {
            std::lock_guard lock(configMutex);
            auto& recent = config.recent;
            recent.erase(std::remove_if(recent.begin(), recent.end(),
                                        [&](const std::string& entry) { return samePath(utf8Path(entry), p); }),
                         recent.end());
            return "the file is not there (any more)";
        }
        return error;
    }
    const auto parsed = parseConfiguration(makePathsAbsolute(*json, p.parent_path()), error, invalid);
    if (!parsed) return error;
    {
        std::lock_guard lock(configMutex);
        rememberConfiguration(p);
    }
    applyConfiguration(*parsed, true);
    qn::logInfo("Configuration opened: {}", pathUtf8(p));
    broadcastStatus();
    return {};
}

std::string Application::newConfiguration(const fs::path& path, bool* invalid) {
    std::lock_guard command(commandMutex);
    if (invalid) *invalid = false;
    if (stopping) return shuttingDown;
    const fs::path p = absoluteNormal(path);
    const Json document = configurationDocument(newChannelConfig(), {}, defaultGraphics());
    std::string error;
    const auto parsed = parseConfiguration(document, error, invalid);
    if (!parsed) return error;
    // A document that cannot be written would leave the show without a
    // file: the new one is written first, and nothing changes without it.
    const Json written = configurationDocument(*parsed->channel, {}, *parsed->graphics);
    if (!writeFileAtomically(p, makePathsRelative(written, p.parent_path()).dump(2) + "\n")) {
        qn::logError("The new configuration {} could not be saved", pathUtf8(p));
        return cannotWrite;
    }
    {
        std::lock_guard lock(configMutex);
        rememberConfiguration(p);
    }
    applyConfiguration(*parsed, true);
    if (documentWritten())
        qn::logInfo("New configuration: {}", pathUtf8(p));
    else
        qn::logError("The new configuration {} could not be saved", pathUtf8(p));
    broadcastStatus();
    return {};
}

std::string Application::saveConfigurationAs(const fs::path& path) {
    std::lock_guard command(commandMutex);
    if (stopping) return shuttingDown;
    const fs::path p = absoluteNormal(path);
    std::string keptFile;
    std::vector<std::string> keptRecent;
    {
        std::lock_guard lock(configMutex);
        keptFile = config.configurationFile;
        keptRecent = config.recent;
        rememberConfiguration(p);
    }
    save();
    if (documentWritten()) {
        qn::logInfo("Configuration saved as {}", pathUtf8(p));
        broadcastStatus();
        return {};
    }
    {
        std::lock_guard lock(configMutex);
        setConfigurationPath(utf8Path(keptFile));
        config.recent = std::move(keptRecent);
        settingsFiles.forgetDocumentText();
    }
    save();
    return cannotWrite;
}

std::string Application::importConfiguration(const Json& document, bool* invalid) {
    if (stopping) return shuttingDown;
    std::string error;
    const auto parsed = parseConfiguration(document, error, invalid);
    if (!parsed) return error;
    applyConfiguration(*parsed, true);
    qn::logInfo("Configuration imported:{}{}{}", parsed->channel ? " channel" : "",
                parsed->sources ? " data sources" : "", parsed->graphics ? " graphics" : "");
    return {};
}

std::string Application::importConfigurationFile(const fs::path& path) {
    std::string error;
    const auto json = readJsonFile(path, &error);
    if (json && json->isObject()) {
        std::string result = importConfiguration(makePathsAbsolute(*json, path.parent_path()), nullptr);
        if (result.empty()) broadcastStatus();
        return result;
    }
    std::string message = "the file is not a Lumora Native configuration";
    if (!json && !error.empty()) message += ": " + error;
    return message;
}

std::optional<fs::path> Application::chooseConfigurationFile(const HttpRequest& request, const Json& body,
                                                             const std::string& title, bool saveMode,
                                                             HttpResponse& answer) {
    // A page of another site in a browser on this computer is not the user.
    const bool local = isLocalCaller(request) && isOwnOrigin(request, config.port);
    const std::string dropped = body.getString("dropped", "");
    if (!dropped.empty() && !saveMode) {
        if (local) {
            // The page asks as soon as the file is dropped, maybe before the
            // window has found its path: a drop on its way is waited for.
            std::unique_lock lock(droppedMutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dropWaitMs);
            for (;;) {
                for (const auto& entry : droppedFiles)
                    if (pathUtf8(entry.filename()) == dropped) return absoluteNormal(entry);
                if (!dropResolving || std::chrono::steady_clock::now() >= deadline) break;
                droppedChanged.wait_until(lock, deadline);
            }
        }
        answer = HttpResponse::error(
            400, "drop the file on the window of Lumora Native (a browser doesn't tell where a dropped file is), or use Open");
        return std::nullopt;
    }
    const std::string file = trimSpaces(body.getString("file", ""));
    if (!file.empty()) {
        fs::path path = absoluteNormal(utf8Path(file));
        if (local) return saveMode ? withDocumentExtension(std::move(path)) : path;
        if (!saveMode) {
            std::lock_guard lock(configMutex);
            for (const auto& entry : config.recent)
                if (samePath(utf8Path(entry), path)) return path;
        }
        answer = HttpResponse::error(403, "only one of the recent configurations, from another computer");
        return std::nullopt;
    }
    if (!local) {
        answer = HttpResponse::error(403, "the file dialog is only for the computer Lumora Native runs on");
        return std::nullopt;
    }
    // Without a display no dialog opens: "cancelled" would be a lie.
    if (!dialogsAvailable()) {
        answer = HttpResponse::error(503, noFileDialog);
        return std::nullopt;
    }
    const std::string initial = configurationFile();
    const auto picked = chooseFile(title, initial, configurationExtension, "Lumora Native configuration", saveMode);
    if (!picked) {
        Json cancelled = Json::object();
        cancelled["cancelled"] = true;
        answer = HttpResponse::json(cancelled, 200);
        return std::nullopt;
    }
    fs::path path = utf8Path(*picked);
    return saveMode ? withDocumentExtension(std::move(path)) : path;
}

HttpResponse Application::configurationRoute(ConfigCommand command, const HttpRequest& request) {
    struct Kind {
        const char* title;
        bool saveMode;
    };
    const Kind kind = command == ConfigCommand::open     ? Kind{"Open a configuration", false}
                      : command == ConfigCommand::create ? Kind{"New configuration", true}
                                                         : Kind{"Save the configuration as", true};
    std::string bodyError;
    auto body = request.jsonBody(&bodyError);
    Json object = body && body->isObject() ? *body : Json::object();
    qn::makeValidUtf8(object);
    if (stopping) return HttpResponse::error(503, "shutting down");
    HttpResponse answer;
    const auto path = chooseConfigurationFile(request, object, kind.title, kind.saveMode, answer);
    if (!path) return answer;
    bool invalid = false;
    const std::string error = command == ConfigCommand::open     ? openConfiguration(*path, &invalid)
                              : command == ConfigCommand::create ? newConfiguration(*path, &invalid)
                                                                 : saveConfigurationAs(*path);
    if (!error.empty()) return HttpResponse::error(invalid ? 409 : 400, error);
    return HttpResponse::json(statusJson(), 200);
}

void Application::registerConfigurationRoutes() {
    server.route("POST", "/api/config/open",
                 [this](const HttpRequest& r) { return configurationRoute(ConfigCommand::open, r); });
    server.route("POST", "/api/config/new",
                 [this](const HttpRequest& r) { return configurationRoute(ConfigCommand::create, r); });
    server.route("POST", "/api/config/save-as",
                 [this](const HttpRequest& r) { return configurationRoute(ConfigCommand::saveAs, r); });
}

void Application::loadConfigurationFile() {
    const fs::path fallback = defaultConfigurationPath(settingsFiles.configPath());
    {
        std::lock_guard lock(configMutex);
        setConfigurationPath(config.configurationFile.empty() ? fallback : utf8Path(config.configurationFile));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        const fs::path a = utf8Path(configurationFile());
        if (!fileExists(a)) {
            qn::logInfo("The configuration {} is not there: it is saved from the settings in config.json", pathUtf8(a));
            break;
        }
        std::string error;
        std::optional<ParsedConfiguration> parsed;
        if (const auto json = readJsonFile(a, &error))
            parsed = parseConfiguration(makePathsAbsolute(*json, a.parent_path()), error, nullptr);
        if (parsed) {
            if (parsed->channel && lumoraFolder(*parsed->channel).empty() && samePath(a, fallback))
                setLumoraFolder(*parsed->channel, pathUtf8(settingsFiles.configPath().parent_path() / "Lumora Layouts"));
            applyConfiguration(*parsed, false);
            qn::logInfo("Configuration: {}", pathUtf8(a));
            break;
        }
        if (samePath(a, fallback)) {
            qn::logError("The configuration {} can't be used ({}): it is saved again from the settings in config.json",
                         pathUtf8(a), error);
            break;
        }
        qn::logError("The configuration {} can't be used ({}): using {}", pathUtf8(a), error, pathUtf8(fallback));
        std::lock_guard lock(configMutex);
        setConfigurationPath(fallback);
    }
    std::lock_guard lock(configMutex);
    auto& recent = config.recent;
    const fs::path current = utf8Path(config.configurationFile);
    if (std::none_of(recent.begin(), recent.end(), [&](const std::string& e) { return samePath(utf8Path(e), current); })) {
        recent.insert(recent.begin(), config.configurationFile);
        if (recent.size() > recentLimit) recent.resize(recentLimit);
    }
}

} // namespace lumoranative
