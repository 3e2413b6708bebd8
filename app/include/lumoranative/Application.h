#pragma once

#include "lumoranative/AmcpCommands.h"
#include "lumoranative/AmcpServer.h"
#include "lumoranative/AppConfig.h"
#include "lumoranative/ChannelHandle.h"

#include <qn/channel/LumoraHost.h>
#include "lumoranative/CommandLine.h"
#include "lumoranative/ConfigurationDocument.h"
#include "lumoranative/EmbeddedFile.h"
#include "lumoranative/GraphicsLibrary.h"
#include "lumoranative/MonitorsAnswer.h"
#include "lumoranative/SecretStore.h"
#include "lumoranative/SettingsFiles.h"

#include <qn/capture/GpuContext.h>
#include <qn/update/UpdateService.h>
#include <qn/web/HttpServer.h>
#include <qn/web/Json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qn::channel {
class DataSources;
}

namespace lumoranative {

inline constexpr const char* appName = "Varnel Lumora Native";
inline constexpr const char* appVersion = "26.11.4";
inline constexpr int quitWatchdogMs = 30000;

// The one object that owns the program's services: settings, control
// server, GPU device, data sources, the channel and the status thread.
// {"file": the text, "name": the file name without its last extension}.
qn::web::Json recentEntryJson(const std::string& path);

class Application {
public:
    // keys: where the AI key is kept; null: the store beside config.json.
    explicit Application(CommandLineOptions options, std::unique_ptr<SecretStore> keys = nullptr);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    void loadSettings();
    bool start();
    void stop();
    void requestQuit();
    void save();

    qn::web::Json statusJson();
    qn::web::Json channelStatus(); // the channel must exist
    std::shared_ptr<ChannelHandle> findChannel(const std::string& id) const;
    std::filesystem::path layoutsFolder(const ChannelConfig& config);
    std::string checkLumoraPort(const ChannelConfig& config) const;
    ControlWindowConfig controlWindowConfig();
    // Hands the native views to the channel (UI thread); the map is left empty.
    void setPresenters(std::map<std::string, std::shared_ptr<qn::capture::WindowPresenter>>&& presenters);
    std::shared_ptr<qn::capture::GpuContext> gpuContext() const { return gpu; }
    void setControlWindowConfig(const ControlWindowConfig& placement);
    GraphicsSettings graphicsSettings();
    qn::web::Json graphicsStatus();
    void applyGraphicsSettings();
    void stopAmcpServer();
    // The folder text in use: empty means "Graphics" beside the settings file.
    std::filesystem::path graphicsFolder(const std::string& folder) const;
    std::optional<qn::web::HttpResponse> serveGraphicsFile(const std::string& requestPath) const;
    GraphicsLibrary& graphicsLibrary() { return *graphicsLibrary_; }

    // Configuration commands: an empty text on success, else the error.
    // *invalid (may be null) is set when the document is not a valid
    // configuration (the control API then answers 409).
    std::string openConfiguration(const std::filesystem::path& path, bool* invalid = nullptr);
    std::string newConfiguration(const std::filesystem::path& path, bool* invalid = nullptr);
    std::string saveConfigurationAs(const std::filesystem::path& path);
    std::string importConfiguration(const qn::web::Json& document, bool* invalid = nullptr);
    std::string importConfigurationFile(const std::filesystem::path& path);
    void applyConfiguration(const ParsedConfiguration& parsed, bool saveWithoutChannel);
    std::optional<ParsedConfiguration> parseConfiguration(const qn::web::Json& document, std::string& error,
                                                          bool* invalid);
    // The file a configuration route works on, or none with the answer set.
    std::optional<std::filesystem::path> chooseConfigurationFile(const qn::web::HttpRequest& request,
                                                                 const qn::web::Json& body, const std::string& title,
                                                                 bool saveMode, qn::web::HttpResponse& answer);
    // What POST "/api/config/open", "/new" and "/save-as" answer.
    enum class ConfigCommand { open, create, saveAs };
    qn::web::HttpResponse configurationRoute(ConfigCommand command, const qn::web::HttpRequest& request);
    void setDroppedFiles(std::vector<std::filesystem::path> files);
    // The control window has files on their way: their paths are still being
    // found (true), or a drop brought none (false). setDroppedFiles ends it too.
    void setDropResolving(bool resolving);
    void setConfigurationPath(const std::filesystem::path& path);
    void broadcastStatus();
    bool documentWritten();
    std::string configurationFile();
    std::vector<std::string> recentConfigurations();

    // The GET fallback of the control server: layout files, then the layout
    // runtime's files, then the control UI.
    std::optional<qn::web::HttpResponse> serveStaticFile(const qn::web::HttpRequest& request) const;
    // What the layout routes and layout file serving reach the channels by.
    qn::channel::LumoraHost lumoraHost();

    AppConfig configCopy(); // the settings as they are now
    std::uint16_t controlPort() const { return config.port; }
    const std::string& startError() const { return startError_; }
    bool firstStart() const { return firstStart_; }
    bool isStopping() const { return stopping.load(); }
    std::size_t eventClientCount() const { return server.eventClientCount(); }
    const std::vector<qn::web::HttpServer::Route>& controlRoutes() const { return server.routes(); }
    // Runs one status round now, as the status thread does every second.
    void statusRound(bool picturesDue, bool cycleDue);

    // Set by main (and by tests) before start unless said otherwise.
    std::string softwareAdapter;
    ChannelFactory channelFactory = createEngineChannel;
    std::function<std::shared_ptr<qn::capture::GpuContext>(std::string*)> gpuFactory =
        [](std::string* error) { return qn::capture::createGpuContext(error); };
    std::function<void(const std::string& title, const std::string& text)> trayNotify;
    // How the quit task reaches the UI thread, and how it ends the UI loop.
    // Unset: the browser library's task post and its quit once every
    // browser has closed.
    std::function<void(std::function<void()>)> postToUi;
    std::function<void()> quitUiLoop;
    std::function<MonitorsAnswer(const qn::web::Json&)> monitorsHandler; // after start
    std::function<void()> quitHandler;                          // after start
    // Test seams of the update service: its periodic timing and how a
    // verified setup is started (unset: the service's own).
    qn::update::UpdateService::Timing updateTiming;
    qn::update::Updater::SetupStarter updateSetupStarter;
    // An interactive update check (the tray's "Check for updates"); false
    // without the update service or while one runs.
    bool checkForUpdatesNow();

private:
    bool chooseControlPort();
    void registerRoutes();
    void registerAppRoutes();
    void registerAiRoutes();
    void registerChannelRoutes();
    void registerConfigurationRoutes();
    void registerOGrafRoutes();
    void rememberConfiguration(const std::filesystem::path& path); // configMutex held
    void loadConfigurationFile();
    void statusLoop();
    void notifyTray(const std::string& title, const std::string& text);
    void startUpdates();

    CommandLineOptions options;
    AppConfig config;
    bool firstStart_ = false;
    std::shared_ptr<qn::capture::GpuContext> gpu;
    std::shared_ptr<ChannelHandle> channel;
    qn::channel::LumoraHost layoutHost; // set by registerRoutes
    std::string deckLinkVersion;
    std::string startError_;
    std::string channelMissing_; // why there is no channel

    std::mutex commandMutex; // open, new and save as run one at a time, first step to last
    std::mutex configMutex; // serialises save; guards configurationFile, recent, ai
    SettingsFiles settingsFiles;
    std::mutex configFolderMutex;
    std::filesystem::path configFolder;
    std::atomic<bool> configDirty{false};
    std::mutex windowMutex;
    ControlWindowConfig controlWindow;

    qn::web::HttpServer server;
    std::shared_ptr<qn::channel::DataSources> sources;
    std::mutex graphicsMutex; // guards config.graphics
    std::shared_ptr<GraphicsLibrary> graphicsLibrary_ = std::make_shared<GraphicsLibrary>();
    std::mutex droppedMutex;
    std::vector<std::filesystem::path> droppedFiles;
    bool dropResolving = false;
    std::condition_variable droppedChanged;
    // The AMCP server: starts and stops one at a time (amcpLifecycleMutex);
    // amcpMutex guards only what the status reads, so a status never waits
    // for a stop.
    std::shared_ptr<AmcpContext> amcpContext_ = std::make_shared<AmcpContext>(graphicsLibrary_);
    AmcpServer amcpServer_;
    std::mutex amcpLifecycleMutex;
    std::mutex amcpMutex;
    std::string amcpError;
    std::string amcpBindInUse;
    std::uint16_t amcpPortInUse = 0;

    std::unique_ptr<qn::update::UpdateService> updates;

    std::atomic<bool> stopping{false};
    // "status" and "pictures" go out only while not stopping, and never
    // after "shutdown": both are sent under eventMutex.
    std::mutex eventMutex;
    void sendEvent(std::string_view event, const std::string& data);
    std::thread statusThread;
    std::mutex statusMutex;
    std::condition_variable statusWake;
    bool picturesChanged = false;
};

} // namespace lumoranative
