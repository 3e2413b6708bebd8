#include "AppEngine.h"

#include "lumoranative/ControlWindow.h"

#include <qn/browser/UiThread.h>
#include <qn/web/Log.h>

#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace lumoranative::cefhost {

AppEngine::AppEngine(std::weak_ptr<ControlWindow> owner, std::string program, std::filesystem::path profile,
                     std::vector<std::string> switches, std::string logPath)
    : owner_(std::move(owner)), program_(std::move(program)), profile_(std::move(profile)),
      switches_(std::move(switches)), logPath_(std::move(logPath)),
      windows_([owner = owner_](std::uint32_t window) {
          if (auto w = owner.lock()) w->windowConfigured(window);
      }) {}

AppEngine::~AppEngine() { pipe_.reset(); }

pid_t AppEngine::pid() const { return pipe_ ? pipe_->pid() : -1; }

std::vector<std::string> AppEngine::baseSwitches() const {
    std::vector<std::string> out{"--user-data-dir=" + profile_.string(), "--no-first-run", "--no-default-browser-check"};
    if (geteuid() == 0) out.push_back("--no-sandbox"); // the engine refuses to run as root otherwise
    out.insert(out.end(), switches_.begin(), switches_.end());
    return out;
}

// The profile asks for the system's title bar (the engine's X window then
// holds only the page) and for the save dialog on every download.
void AppEngine::prepareProfile() {
    std::error_code ec;
    std::filesystem::create_directories(profile_ / "Default", ec);
    const auto path = profile_ / "Default" / "Preferences";
    Json prefs = Json::object();
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        if (auto parsed = Json::parse(text.str()); parsed && parsed->isObject()) prefs = std::move(*parsed);
    }
    if (!prefs.get("browser").isObject()) prefs.erase("browser");
    if (!prefs.get("download").isObject()) prefs.erase("download");
    prefs["browser"]["custom_chrome_frame"] = Json(false);
    prefs["download"]["prompt_for_download"] = Json(true);
    std::ofstream out(path, std::ios::trunc);
    out << prefs.dump();
}

bool AppEngine::start(const std::vector<std::string>& windowSwitches, std::string* error) {
    prepareProfile();
    const unsigned generation = ++generation_;
    auto post = [owner = owner_](std::function<void(ControlWindow&)> fn) {
        qn::browser::postTask([owner, fn = std::move(fn)] {
            if (auto w = owner.lock()) fn(*w);
        });
    };
    auto pipe = std::make_unique<qn::browser::DevToolsPipe>(
        [post](Json message) {
            post([message = std::move(message)](ControlWindow& w) {
                const std::string method = message.getString("method", "");
                const Json& p = message.get("params");
                if (method == "Target.attachedToTarget") {
                    const Json& info = p.get("targetInfo");
                    if (info.getString("type", "") != "page") {
                        w.engine_->call("Runtime.runIfWaitingForDebugger", Json::object(), p.getString("sessionId", ""));
                        w.engine_->call("Target.detachFromTarget", Json{{"sessionId", p.getString("sessionId", "")}});
                        return;
                    }
                    w.targetAttached(info.getString("targetId", ""), p.getString("sessionId", ""),
                                     info.getString("url", ""), info.getString("openerId", ""),
                                     p.getBool("waitingForDebugger", false));
                } else if (method == "Target.targetDestroyed") {
                    w.targetGone(p.getString("targetId", ""));
                } else if (method == "Target.detachedFromTarget") {
                    w.targetGone(p.getString("targetId", ""));
                } else if (method == "Target.targetCrashed") {
                    qn::logWarn("Control window: the page {} crashed", p.getString("targetId", ""));
                } else if (method == "Runtime.bindingCalled") {
                    w.bindingCalled(message.getString("sessionId", ""), p.getString("name", ""),
                                    p.getString("payload", ""), p.getInt("executionContextId", 0));
                } else if (method == "Fetch.requestPaused") {
                    w.popupRequest(message.getString("sessionId", ""), p.getString("requestId", ""),
                                   p.get("request").getString("url", ""));
                }
            });
        },
        [post, generation](int) {
            post([generation](ControlWindow& w) {
                if (w.engine_ && w.engine_->generation_ == generation) w.engineEnded();
            });
        });
    qn::browser::DevToolsPipe::Launch launch;
    launch.program = program_;
    launch.args = {"--remote-debugging-pipe"};
    for (auto& s : baseSwitches()) launch.args.push_back(s);
    for (auto& s : windowSwitches) launch.args.push_back(s);
    launch.logPath = logPath_;
    if (!pipe->start(launch, error)) return false;
    pipe_ = std::move(pipe);
    call("Target.setDiscoverTargets", Json{{"discover", Json(true)}});
    call("Target.setAutoAttach",
         Json{{"autoAttach", Json(true)}, {"waitForDebuggerOnStart", Json(true)}, {"flatten", Json(true)}});
    return true;
}

void AppEngine::handOver(const std::string& appUrl) {
    QStringList args;
    for (const auto& s : baseSwitches()) args << QString::fromStdString(s);
    args << QString::fromStdString("--app=" + appUrl);
    QProcess process;
    process.setProgram(QString::fromStdString(program_));
    process.setArguments(args);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached())
        qn::logWarn("Control window: {} could not be started for {}", program_, appUrl);
}

void AppEngine::call(const std::string& method, Json params, const std::string& sessionId, ResultFn onResult) {
    if (!pipe_) return;
    qn::browser::DevToolsPipe::ResultFn done;
    if (onResult)
        done = [owner = owner_, onResult = std::move(onResult)](Json& answer) {
            qn::browser::postTask([owner, onResult, answer = std::move(answer)] {
                if (owner.lock()) onResult(answer);
            });
        };
    pipe_->call(method, std::move(params), sessionId, std::move(done));
}

void AppEngine::postDelayed(std::function<void()> fn, int delayMs) {
    qn::browser::postDelayedTask(
        [owner = owner_, fn = std::move(fn)] {
            if (owner.lock()) fn();
        },
        delayMs);
}

void AppEngine::closeBrowser(int graceMs) {
    if (pipe_) pipe_->closeBrowser(graceMs);
}

} // namespace lumoranative::cefhost
