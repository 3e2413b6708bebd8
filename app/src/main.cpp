// LumoraNative: decides whether this process runs the browser engine, keeps
// one instance per name, builds the application in its fixed order, runs
// the UI loop on the main thread until quit, and takes it all down again.
#include "lumoranative/Application.h"
#include "lumoranative/BrowserEngine.h"
#include "lumoranative/CommandLine.h"
#include "lumoranative/ControlWindow.h"
#include "lumoranative/NativeViews.h"
#include "lumoranative/DesktopShell.h"
#include "lumoranative/SingleInstance.h"
#include "lumoranative/Startup.h"
#include "lumoranative/TextConversion.h"
#include "lumoranative/Tray.h"

#include <qn/browser/UiThread.h>
#include <qn/channel/MediaCache.h>
#include <qn/web/Log.h>

#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;
using namespace lumoranative;

namespace {

constexpr const char* sampleFolder = "NativeSample_1920x1080";

int qtArgc = 1;
char qtName[] = "LumoraNative";
char* qtArgv[] = {qtName, nullptr};

// Qt's widgets run on X (Xwayland under Wayland); a display that cannot be
// opened would end the process inside Qt.
bool haveDisplay() { return displayReachable(std::getenv("DISPLAY")); }

// Without a display there is nobody to click a message box: Qt's core loop
// only, and every box goes to the log instead.
void makeUiLoop(bool display) {
    if (display) {
        auto* app = new QApplication(qtArgc, qtArgv); // lives until the process ends
        // Qt's only windows are the dialogs and boxes (the control window is the
        // engine's): closing the last of them must not end the loop, only a quit.
        app->setQuitOnLastWindowClosed(false);
    } else
        qn::browser::initUiLoop();
}

int secondInstance(const CommandLineOptions& options, const std::string& instanceName, const std::string& fileName) {
    if (!options.file.empty()) {
        if (!handOverFile(instanceName, pathUtf8(options.file)))
            showErrorBox(configurationMessage(
                fileName, "the running Lumora Native did not answer. Drop the file on its window or use "
                          "\"Open configuration...\" in the menu of the configuration name."));
        return 0;
    }
    const std::string url = runningInstanceUrl(options);
    if (options.showWindow && !activateRunningInstance(instanceName)) openInShell(url);
    std::cout << "Varnel Lumora Native is already running: " << url << "\n";
    std::cout.flush();
    return 0;
}

// The control window, once the application has started with a display.
std::shared_ptr<cefhost::ControlWindow> controlWindow;

// The tray's open action (UI thread).
void openWindow() {
    if (controlWindow) controlWindow->show();
}

// Opens of handed-over files run on threads of their own; main waits for
// them before the application goes.
std::atomic<int> openThreads{0};

void openHandedOverFile(Application& app, const std::string& path) {
    ++openThreads;
    std::thread([&app, path] {
        const std::string name = pathUtf8(utf8Path(path).filename());
        const std::string error = app.openConfiguration(utf8Path(path));
        if (!error.empty()) {
            showErrorBox(configurationMessage(name, error));
        } else {
            showTrayBalloon(appName, "Configuration opened: " + name);
            qn::browser::postTask([] { openWindow(); });
        }
        --openThreads;
    }).detach();
}

void waitForOpenThreads() {
    for (int i = 0; i < 200 && openThreads.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

int main() {
    const std::vector<std::string> args = commandLineArguments();
    if (const int code = cefhost::executeSubProcess(args); code >= 0) return code;

    setUpConsole(std::find(args.begin(), args.end(), "--console") != args.end());

    CommandLineOptions options;
    if (!parseCommandLine(options)) return 1;

    const fs::path baseFolder = dataFolder();
    const fs::path folder = dataFolderFor(baseFolder, options.instance);
    const std::string instanceName = instanceNameFor(options.instance);
    if (options.configPath.empty()) options.configPath = folder / "config.json";

    const bool firstInstance = acquireSingleInstance(instanceName);
    const std::string fileName = options.file.empty() ? std::string() : pathUtf8(options.file.filename());

    const bool display = haveDisplay();
    makeUiLoop(display);

    if (!firstInstance) return secondInstance(options, instanceName, fileName);

    qn::openLogFile(folder / "logs" / "lumoranative.log");
    std::error_code ec;
    fs::create_directories(baseFolder / "cache", ec);
    qn::logInfo("Varnel Lumora Native {} starting", appVersion);
    if (const char* name = std::getenv("DISPLAY"); !display && name && *name)
        qn::logWarn("The display {} cannot be opened: no windows or message boxes in this run", name);
    qn::logDebug("Media cache folder: {} (shared by every instance)", pathUtf8(baseFolder / "cache"));
    qn::channel::MediaCache::instance().setRoot(baseFolder / "cache");

    Application app(options);
    app.loadSettings();
    app.postToUi = [](std::function<void()> task) { qn::browser::postTask(std::move(task)); };
    app.trayNotify = [](const std::string& title, const std::string& text) { showTrayBalloon(title, text); };
    app.quitUiLoop = [] { qn::browser::browsers::quitWhenAllClosed(); };

    if (!options.file.empty()) {
        if (const std::string error = app.openConfiguration(options.file); !error.empty())
            showErrorBox(configurationMessage(fileName, error));
    } else if (app.firstStart()) {
        const fs::path sample = baseFolder / "TesselLayouts" / sampleFolder / (std::string(sampleFolder) + ".LumoraNativeConfig");
        if (fs::is_regular_file(sample, ec)) {
            if (const std::string error = app.importConfigurationFile(sample); error.empty())
                qn::logInfo("First start: took the sample project's configuration {}", pathUtf8(sample));
            else
                qn::logWarn("First start: the sample project's configuration was not taken: {}", error);
        }
    }

    cefhost::EngineSettings engine;
    engine.dataFolder = folder;
    if (const fs::path helper = helperProgramPath(); fs::is_regular_file(helper, ec)) engine.subprocessPath = helper;

    AppConfig settings = app.configCopy();
    if (settings.gpu && !options.gpu) {
        if (const auto adapter = cefhost::findSoftwareOnlyAdapter()) {
            qn::logWarn("No graphics card, only {} (a virtual machine?): rendering in software, layouts with reduced "
                        "motion (--gpu: the GPU path anyway)",
                        *adapter);
            app.softwareAdapter = *adapter;
        }
    }
    const cefhost::ScanoutApp scanoutApp(settings.gpu && app.softwareAdapter.empty());

    std::string engineError;
    if (!cefhost::initializeEngine(engine, scanoutApp, args, &engineError)) {
        qn::logError("Browser engine: {}", engineError);
        qn::logError("CefInitialize failed (is another instance running?)");
        showErrorBox("Chromium could not be started." + logHint(folder));
        return 2;
    }

    const bool started = app.start();

    if (started && display) {
        cefhost::ControlWindow::Engine engineWindow;
        engineWindow.profile = folder / "cef" / "control";
        engineWindow.logPath = pathUtf8(folder / "logs" / "control-window.log");
        controlWindow = std::make_shared<cefhost::ControlWindow>(
            controlUiUrl(app.configCopy()), app.controlWindowConfig(), [] { showStillRunningNotice(); },
            [&app](const ControlWindowConfig& placement) { app.setControlWindowConfig(placement); },
            std::move(engineWindow));
    }

    const auto quit = [&app] {
        app.requestQuit();
        qn::browser::postTask([] {
            if (controlWindow) controlWindow->close();
        });
    };
    setQuitHandler(quit);
    setTrayQuitHandler(quit);
    app.quitHandler = quit;
    setTrayOpenHandler(openWindow);

    std::unique_ptr<InstanceListener> listener;
    std::shared_ptr<NativeViews> nativeViews;
    if (!started) {
        qn::logError("Startup failed");
        showErrorBox("Varnel Lumora Native could not start:\n" + app.startError() + logHint(folder));
        app.requestQuit();
    } else {
        const std::string url = controlUiUrl(app.configCopy());
        qn::logInfo("Control UI: {}", url);
        if (display) {
            setTrayUpdateHandler([&app] { app.checkForUpdatesNow(); });
            createTrayIcon(url);
            nativeViews = std::make_shared<NativeViews>(app.gpuContext(), [&app](const PresenterMap& presenters) {
                PresenterMap copy = presenters;
                app.setPresenters(std::move(copy));
            });
            controlWindow->onFilesDropped = [&app](std::vector<fs::path> files) { app.setDroppedFiles(std::move(files)); };
            controlWindow->onDropResolving = [&app](bool resolving) { app.setDropResolving(resolving); };
            std::weak_ptr<NativeViews> views = nativeViews;
            nativeViews->setOffsetSource([window = std::weak_ptr(controlWindow)](auto answer) {
                if (auto w = window.lock()) w->measureViewport(std::move(answer));
            });
            controlWindow->setViewCallbacks(
                [views](void* handle) {
                    if (auto v = views.lock())
                        v->setParent(static_cast<qn::capture::WindowHandle>(reinterpret_cast<std::uintptr_t>(handle)));
                },
                [views](bool shown) {
                    if (auto v = views.lock()) v->setShown(shown);
                },
                [views] {
                    if (auto v = views.lock()) v->detach();
                });
            app.monitorsHandler = [views](const qn::web::Json& body) {
                return handleMonitors(views, body, [](std::function<void()> task) { qn::browser::postTask(std::move(task)); });
            };
            if (options.showWindow) qn::browser::postTask([] { openWindow(); });
        } else {
            qn::logInfo("No display: no control window, tray icon or native views");
        }
        InstanceListener::Handlers handlers;
        handlers.activate = [url] {
            qn::browser::postTask([url] {
                qn::logInfo("Another start asked for the window; the control UI is at {}", url);
                openWindow();
            });
        };
        handlers.openFile = [&app](std::string path) { openHandedOverFile(app, path); };
        std::string why;
        listener = InstanceListener::start(instanceName, std::move(handlers), &why);
        if (!listener) qn::logError("Single instance: a second start cannot hand over to this one: {}", why);
    }

    qn::browser::runUiLoop();

    removeTrayIcon();
    listener.reset();
    app.stop();
    nativeViews.reset();
    controlWindow.reset();
    qn::logInfo("Shutting down Chromium");
    qn::logInfo("Bye");
    signalShutdownComplete();
    waitForOpenThreads();
    return 0;
}
