#include "lumoranative/Application.h"

#include "lumoranative/ConfigurationDocument.h"
#include "lumoranative/DataSourceRoutes.h"
#include "lumoranative/DesktopShell.h"
#include "lumoranative/SingleInstance.h"
#include "lumoranative/TextConversion.h"

#include <qn/scanout/DeckLinkDevices.h>
#include <qn/browser/UiThread.h>
#include <qn/channel/DataSources.h>
#include <qn/web/HttpClient.h>
#include <qn/web/Log.h>

#include <chrono>
#include <unistd.h>

namespace lumoranative {

namespace fs = std::filesystem;

namespace {

fs::path settingsPath(const CommandLineOptions& options) {
    return options.configPath.empty() ? baseDataFolder() / "config.json" : options.configPath;
}

} // namespace

Application::Application(CommandLineOptions commandLine, std::unique_ptr<SecretStore> keys)
    : options(std::move(commandLine)), settingsFiles([&] {
          const fs::path path = settingsPath(options);
          // A caller that hands in its own key store keeps the data sources' key
          // in a file beside it too, never in the session's keyring.
          fs::path sourceKeyFile = path;
          sourceKeyFile += ".source-key";
          auto sourceKeys = keys ? makeFileSecretStore(sourceKeyFile) : makeSourceKeyStore(path);
          auto aiKeys = keys ? std::move(keys) : makeAiKeyStore(path);
          return SettingsFiles(path, std::move(aiKeys), std::move(sourceKeys));
      }()) {}

Application::~Application() { stop(); }

void Application::loadSettings() {
    LoadedSettings loaded = settingsFiles.load();
    firstStart_ = loaded.firstStart;
    {
        std::lock_guard lock(configMutex);
        config = std::move(loaded.config);
    }
    // The document is judged against the settings file's own port: a port
    // given for this run must not make the show's document unusable (start
    // then reports a clash and leaves the channel stopped).
    loadConfigurationFile();
    {
        std::lock_guard lock(configMutex);
        applyCommandLineOverrides(config, options);
    }
    std::lock_guard lock(windowMutex);
    controlWindow = config.controlWindow;
}

bool Application::start() {
    const auto fail = [this](std::string text) {
        startError_ = std::move(text);
        qn::logError("{}", startError_);
        return false;
    };

    // Outgoing requests (the AI proxy among them) name this program and its version.
    qn::web::setHttpUserAgent(std::string("LumoraNative/") + appVersion);

    deckLinkVersion = qn::scanout::deckLinkApiVersion();
    qn::logInfo("DeckLink driver: {}", deckLinkVersion.empty() ? "not installed" : deckLinkVersion);
    for (const auto& card : qn::scanout::listDeckLinkDevices()) {
        if (card.canOutput)
            qn::logInfo("DeckLink #{}: {} ({}), output via API {}, {} formats", card.index, card.name, card.model,
                        card.api, card.formats.size());
        else
            qn::logWarn("DeckLink #{}: {} ({}) cannot output: {}", card.index, card.name, card.model, card.status);
    }

    std::string gpuError;
    gpu = gpuFactory ? gpuFactory(&gpuError) : nullptr;
    if (!gpu) return fail("No usable GPU device: " + gpuError);

    qn::logInfo("Open descriptor limit: {}", qn::web::raiseDescriptorLimit());

    const std::uint16_t configuredPort = config.port;
    if (!chooseControlPort())
        return fail(fmt::format("Control server: port {} and the ports after it are used by other programs",
                                configuredPort));

    sources = std::make_shared<qn::channel::DataSources>();
    sources->apply(config.sources);

    const bool gpuRendering = config.gpu && softwareAdapter.empty();
    std::string channelError;
    channel = channelFactory ? channelFactory(config.channel, gpu, gpuRendering, config.port, &channelError)
                             : nullptr;
    if (channel) {
        ChannelHandle::Hooks hooks;
        hooks.layoutsFolder = [this](const ChannelConfig& c) { return layoutsFolder(c); };
        hooks.dataSources = sources;
        hooks.configChanged = [this] { configDirty = true; };
        hooks.picturesChanged = [this] {
            std::lock_guard lock(statusMutex);
            if (picturesChanged) return;
            picturesChanged = true;
            statusWake.notify_one();
        };
        channel->setHooks(std::move(hooks));
        amcpContext_->setChannel(channel);
    } else {
        channelMissing_ = channelError.empty() ? "the channel could not be made" : channelError;
        qn::logError("[main] {}", channelMissing_);
    }

    startUpdates();
    registerRoutes();
    qn::channel::registerDataSourceRoutes(server, sources, [this] { save(); });
    if (updates) updates->registerRoutes(server);
    registerOGrafRoutes();

    std::string listenError;
    if (!server.listen(config.bindAddress, config.port, &listenError))
        return fail("Control server on port " + std::to_string(config.port) + ": " + listenError);

    if (updates) updates->start();
    applyGraphicsSettings();

    if (config.port != configuredPort) {
        save();
        notifyTray(appName, fmt::format("Port {} is used by another program: the control UI is on port {} now.",
                                        configuredPort, config.port));
    }

    if (channel) {
        const ChannelConfig current = channel->config();
        if (const std::string conflict = checkLumoraPort(current); !conflict.empty())
            qn::logError("{}: change the Lumora port in the settings", conflict);
        else if (current.autoStart)
            channel->start();
    }

    save();
    statusThread = std::thread([this] { statusLoop(); });
    return true;
}

bool Application::chooseControlPort() {
    const std::uint16_t lumora = lumoraPort(config.channel);
    const GraphicsSettings graphics = graphicsSettings();
    const auto skip = [&](std::uint16_t p) { return p == lumora || (graphics.amcpEnabled && p == graphics.amcpPort); };
    const int count = options.port ? 1 : 20;
    const auto found = server.findFreePort(config.bindAddress, config.port, count, skip);
    if (!found) return options.port.has_value();
    if (*found != config.port) {
        qn::logWarn("Control server: port {} is used by another program, using port {} (saved)", config.port, *found);
        config.port = *found;
    }
    return true;
}

void Application::stop() {
    {
        std::lock_guard lock(statusMutex);
        stopping = true;
    }
    statusWake.notify_all();
    if (statusThread.joinable()) statusThread.join();
    if (configDirty.exchange(false)) save();
    stopAmcpServer();
    server.stop();
    if (updates) updates->stop();
    if (channel) channel->stop();
    if (sources) {
        // A save after this point (the destructor's) writes the list as it was.
        {
            std::lock_guard lock(configMutex);
            config.sources = sources->configs();
        }
        sources->stopAll();
        sources.reset();
    }
}

void Application::requestQuit() {
    if (stopping.exchange(true)) return;
    qn::logInfo("Shutting down...");
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(quitWatchdogMs));
        qn::logError("Shutdown did not finish within 30 s, exiting anyway");
        ::_exit(3);
    }).detach();
    qn::web::Json reason = qn::web::Json::object();
    reason["reason"] = "Varnel Lumora Native was closed";
    {
        // After any "status" already on its way; none follows (sendEvent).
        std::lock_guard events(eventMutex);
        server.broadcast("shutdown", reason.dump(-1));
    }
    {
        std::lock_guard lock(statusMutex);
    }
    statusWake.notify_all();
    std::function<void()> task = [this] {
        if (channel) channel->stop();
        if (quitUiLoop)
            quitUiLoop();
        else
            qn::browser::browsers::quitWhenAllClosed();
    };
    if (postToUi)
        postToUi(std::move(task));
    else
        qn::browser::postTask(std::move(task));
}

void Application::sendEvent(std::string_view event, const std::string& data) {
    std::lock_guard lock(eventMutex);
    if (stopping) return;
    server.broadcast(event, data);
}

void Application::save() {
    std::lock_guard lock(configMutex);
    AppConfig copy = config;
    copy.graphics = graphicsSettings();
    copy.controlWindow = controlWindowConfig();
    if (channel) copy.channel = channel->config();
    if (sources) copy.sources = sources->configs();
    if (updates) copy.update = updates->settings();
    settingsFiles.save(copy);
}

std::shared_ptr<ChannelHandle> Application::findChannel(const std::string& id) const {
    return id == "main" ? channel : nullptr;
}

fs::path Application::layoutsFolder(const ChannelConfig& cfg) {
    if (const std::string folder = lumoraFolder(cfg); !folder.empty()) return utf8Path(folder);
    {
        std::lock_guard lock(configFolderMutex);
        if (!configFolder.empty()) return configFolder;
    }
    return defaultConfigurationPath(settingsFiles.configPath()).parent_path();
}

std::string Application::checkLumoraPort(const ChannelConfig& cfg) const { return lumoraPortConflict(cfg, config.port); }

void Application::setPresenters(std::map<std::string, std::shared_ptr<qn::capture::WindowPresenter>>&& presenters) {
    std::map<std::string, std::shared_ptr<qn::capture::WindowPresenter>> taken;
    taken.swap(presenters);
    if (channel) channel->setPresenters(std::move(taken));
}

ControlWindowConfig Application::controlWindowConfig() {
    std::lock_guard lock(windowMutex);
    return controlWindow;
}

void Application::setControlWindowConfig(const ControlWindowConfig& placement) {
    {
        std::lock_guard lock(windowMutex);
        if (placement == controlWindow) return;
        controlWindow = placement;
    }
    configDirty = true;
}

GraphicsSettings Application::graphicsSettings() {
    std::lock_guard lock(graphicsMutex);
    return config.graphics;
}

fs::path Application::graphicsFolder(const std::string& folder) const {
    if (!folder.empty()) return utf8Path(folder);
    return settingsFiles.configPath().parent_path() / "Graphics";
}

std::optional<qn::web::HttpResponse> Application::serveGraphicsFile(const std::string& requestPath) const {
    return lumoranative::serveGraphicsFile(*graphicsLibrary_, requestPath);
}

void Application::applyGraphicsSettings() {
    const GraphicsSettings settings = graphicsSettings();
    const fs::path folder = graphicsFolder(settings.folder);
    if (settings.folder.empty()) {
        // Only the default folder is made; a configured one is the user's.
        std::error_code ignored;
        fs::create_directories(folder, ignored);
    }
    graphicsLibrary_->setFolder(folder);

    std::lock_guard lifecycle(amcpLifecycleMutex);
    {
        std::lock_guard lock(amcpMutex);
        if (settings.amcpEnabled && amcpServer_.isRunning() && amcpBindInUse == settings.amcpBindAddress &&
            amcpPortInUse == settings.amcpPort)
            return;
    }
    amcpServer_.stop();
    std::string error;
    if (settings.amcpEnabled) {
        if (settings.amcpPort == config.port) {
            error = fmt::format("AMCP port {} is the port of this application's control server", settings.amcpPort);
        } else {
            std::string startError;
            const auto context = amcpContext_;
            auto handler = [context](const std::vector<std::string>& words, const std::string& line) {
                return handleAmcpCommand(*context, words, line);
            };
            if (amcpServer_.start(settings.amcpBindAddress, settings.amcpPort, std::move(handler), &startError)) {
                std::lock_guard lock(amcpMutex);
                amcpBindInUse = settings.amcpBindAddress;
                amcpPortInUse = settings.amcpPort;
            } else {
                error = "AMCP: " + startError;
            }
        }
    }
    {
        std::lock_guard lock(amcpMutex);
        amcpError = error;
    }
    if (!error.empty()) qn::logError("{}", error);
}

void Application::stopAmcpServer() {
    std::lock_guard lifecycle(amcpLifecycleMutex);
    amcpServer_.stop();
}

qn::web::Json Application::graphicsStatus() {
    const GraphicsSettings settings = graphicsSettings();
    qn::web::Json status = qn::web::Json::object();
    status["folder"] = pathUtf8(graphicsFolder(settings.folder));
    qn::web::Json amcp = qn::web::Json::object();
    {
        std::lock_guard lock(amcpMutex);
        const bool listening = amcpServer_.isRunning();
        amcp["listening"] = listening;
        amcp["error"] = amcpError;
        amcp["clients"] = listening ? amcpServer_.clientCount() : 0;
    }
    status["amcp"] = std::move(amcp);
    return status;
}

void Application::startUpdates() {
    // The system's temporary folder is shared between users here: the
    // download folder is this user's cache folder instead.
    qn::update::UpdateService::Options updateOptions;
    updateOptions.productId = "LumoraNative";
    updateOptions.productName = appName;
    updateOptions.version = appVersion;
    updateOptions.downloadFolder = knownFolderPath(KnownFolder::cache) / "Varnel-LumoraNative-Update";
    qn::update::UpdateService::Hooks hooks;
    hooks.notify = [this](const std::string& title, const std::string& text) { notifyTray(title, text); };
    hooks.save = [this] { save(); };
    hooks.stateChanged = [this] {
        if (!stopping && server.eventClientCount() > 0) sendEvent("status", statusJson().dump(-1));
    };
    hooks.quit = [this] {
        releaseSingleInstance();
        if (quitHandler) quitHandler();
        else requestQuit();
    };
    qn::update::UpdateSettings settings;
    {
        std::lock_guard lock(configMutex);
        settings = config.update;
    }
    updates.reset();
    updates = std::make_unique<qn::update::UpdateService>(std::move(updateOptions), std::move(settings), std::move(hooks),
                                                          updateTiming, updateSetupStarter);
}

bool Application::checkForUpdatesNow() { return updates && updates->checkNow(); }

void Application::notifyTray(const std::string& title, const std::string& text) {
    if (trayNotify) trayNotify(title, text);
    else qn::logInfo("{}: {}", title, text);
}

} // namespace lumoranative
