#include "qn/browser/BrowserSource.h"

#include "FrameLedger.h"
#include "PaintTurns.h"
#include "PictureHold.h"
#include "PageSound.h"
#include "Recovery.h"
#include "linux/DevToolsPipe.h"
#include "linux/PageAudio.h"
#include "qn/browser/Engine.h"
#include "qn/browser/PageFrame.h"
#include "qn/browser/UiThread.h"
#include "qn/web/Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace qn::browser {
namespace {

using Clock = std::chrono::steady_clock;

std::string profileName(const std::string& id) {
    std::string name;
    for (char c : id) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                     c == '.';
        name.push_back(plain ? c : '_');
    }
    if (name.empty() || name == "." || name == "..") {
        name = "page";
    }
    return name;
}

std::atomic<int> sinkCounter{0};

// The function that keeps one style element holding the extra CSS; the text
// travels as a call argument, never as script source.
constexpr const char* cssFunction =
    "function(css){var id='__stagewell_css';var s=document.getElementById(id);"
    "if(!s){s=document.createElement('style');s.id=id;(document.head||document.documentElement).appendChild(s);}"
    "s.textContent=css;}";

// Reports the page's title when it changes. Runs in a world of its own, so
// the page can neither see nor call the binding.
constexpr const char* titleWorld = "__qn_host";
constexpr const char* titleBinding = "__qnTitle";
constexpr const char* titleWatcher =
    "(function(){var last=null;function report(){var t=document.title;if(t!==last){last=t;__qnTitle(t);}}"
    "new MutationObserver(report).observe(document,{subtree:true,childList:true,characterData:true});"
    "document.addEventListener('DOMContentLoaded',report);})();";

// The group of what scripts run from outside give back.
constexpr const char* scriptResults = "qn-script";

} // namespace

BrowserSource::BrowserSource(Settings settings, std::shared_ptr<PaintTarget> target,
                             std::shared_ptr<AudioSink> audioSink)
    : settings_(std::move(settings)),
      target_(std::move(target)),
      audioSink_(std::move(audioSink)),
      frameRate_(std::clamp(settings_.frameRate, 1, 60)),
      integrity_(std::make_unique<IntegrityBackoff>()),
      intervalUs_(1'000'000 / frameRate_),
      turns_(std::make_unique<PaintTurns>()),
      hold_(std::make_unique<PictureHold>(intervalUs_)),
      ledger_(std::make_unique<FrameLedger>()) {
    css_ = settings_.css;
}

BrowserSource::~BrowserSource() {
    // The owner let go without closing: end the engine with the object.
    audio_.reset();
    pipe_.reset();
    stopPainter();
    if (counted_) {
        browsers::closed(); // its engine ended with it
    }
    if (temporaryProfile_ && !profile_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
    }
}

void BrowserSource::create(std::string url) {
    postTask([self = shared_from_this(), url = std::move(url)] { self->doCreate(url); });
}

void BrowserSource::navigate(std::string url) {
    postTask([self = shared_from_this(), url = std::move(url)] {
        if (self->ready_) {
            self->callPage("Page.navigate", Json{{"url", url}});
        }
    });
}

void BrowserSource::reload(bool clearCacheFirst) {
    postTask([self = shared_from_this(), clearCacheFirst] {
        if (!self->ready_) {
            return;
        }
        if (clearCacheFirst) {
            self->clearCache();
        } else {
            self->reloadPage(false);
        }
    });
}

void BrowserSource::executeJavaScript(std::string script) {
    postTask([self = shared_from_this(), script = std::move(script)] {
        if (!self->ready_) {
            return;
        }
        std::string scriptUrl;
        {
            std::lock_guard lock(self->statusMutex_);
            scriptUrl = self->status_.url;
        }
        // A script that fails is reported like a page error, from the page's
        // address. What it gives back the engine would keep for us: let go.
        // Each script is new text (one per packet). Compiled the ordinary way
        // it would stay in the engine's compilation cache, which only a
        // low-memory collection empties; compiled as the console does (REPL
        // mode) it stays out of that cache and goes with the next collection.
        self->callUi("Runtime.evaluate",
                     Json{{"expression", script},
                          {"silent", true},
                          {"objectGroup", scriptResults},
                          {"replMode", true}},
                     self->sessionId_, [weak = self->weak_from_this(), scriptUrl](const Json& answer) {
                         auto source = weak.lock();
                         if (!source || !source->ready_) {
                             return;
                         }
                         const Json& result = answer.get("result");
                         if (result.get("result").has("objectId")) {
                             source->callPage("Runtime.releaseObjectGroup", Json{{"objectGroup", scriptResults}});
                         }
                         Json details = result.get("exceptionDetails");
                         if (details.isObject()) {
                             // In REPL mode the engine counts the error's place
                             // from 1; the stack's top frame has it as usual.
                             const auto& frames = details.get("stackTrace").get("callFrames").items();
                             if (!frames.empty()) {
                                 const Json top = frames.front();
                                 details["lineNumber"] = top.get("lineNumber");
                                 details["columnNumber"] = top.get("columnNumber");
                             }
                             source->onException(details, scriptUrl);
                         }
                     });
    });
}

void BrowserSource::setCss(std::string css) {
    postTask([self = shared_from_this(), css = std::move(css)] {
        self->css_ = css;
        self->applyCss();
    });
}

void BrowserSource::sendBeginFrame() { sendBeginFrame(Clock::now()); }

void BrowserSource::sendBeginFrame(Clock::time_point frameTime) {
    postTask([self = shared_from_this(), frameTime] { self->doBeginFrame(frameTime); });
}

void BrowserSource::close() {
    postTask([self = shared_from_this()] { self->doClose(); });
}

BrowserSource::Status BrowserSource::status() const {
    std::lock_guard lock(statusMutex_);
    return status_;
}

BrowserSource::PaintStats BrowserSource::paintStats() const {
    PaintStats s;
    s.beginFrames = beginFrames_;
    s.skipped = skipped_;
    s.answered = answered_;
    s.repeated = repeated_;
    s.pictures = pictures_;
    s.fromScreencast = fromScreencast_;
    s.frames = frames_;
    s.dropped = dropped_;
    s.protocolNs = protocolNs_;
    s.decodeNs = decodeNs_;
    s.premultiplyNs = premultiplyNs_;
    s.paintedFrameTimeNs = paintedFrameTimeNs_;
    s.holdTicks = holdTicks_;
    return s;
}

void BrowserSource::setStatus(const std::function<void(Status&)>& change) {
    std::lock_guard lock(statusMutex_);
    change(status_);
}

void BrowserSource::callUi(const char* method, Json params, const std::string& session,
                           std::function<void(const Json&)> onAnswer) {
    if (!pipe_) {
        return;
    }
    std::weak_ptr<BrowserSource> weak = weak_from_this();
    int id = pipe_->call(method, std::move(params), session, [weak, onAnswer](const Json& message) {
        if (auto self = weak.lock()) {
            postTask([self, onAnswer, message] { onAnswer(message); });
        }
    });
    if (id == 0) {
        Json failure = Json::object();
        failure["error"] = Json{{"message", "not sent"}};
        onAnswer(failure);
    }
}

int BrowserSource::callPage(const char* method, Json params) {
    if (!pipe_ || sessionId_.empty()) {
        return 0;
    }
    return pipe_->call(method, std::move(params), sessionId_, nullptr);
}

void BrowserSource::doCreate(const std::string& url) {
    if (created_) {
        return; // one browser per object
    }
    created_ = true;
    setStatus([&](Status& s) { s.url = url; });
    startUrl_ = url.empty() ? "about:blank" : url;
    launchEngine();
}

// An engine process with the page in it: at creation and for a restart.
void BrowserSource::launchEngine() {
    const EngineOptions options = engineOptions();
    std::error_code ec;
    std::filesystem::path logPath;
    if (options.dataFolder.empty()) {
        char pattern[] = "/tmp/qn-browser-XXXXXX";
        if (mkdtemp(pattern) != nullptr) {
            profile_ = pattern;
            temporaryProfile_ = true;
            logPath = profile_ / "engine.log";
        }
    } else {
        profile_ = options.dataFolder / "cef" / profileName(settings_.id);
        std::filesystem::create_directories(profile_, ec);
        std::filesystem::create_directories(options.dataFolder / "logs", ec);
        logPath = options.dataFolder / "logs" / "cef.log";
    }

    DevToolsPipe::Launch launch;
    launch.program = helperPath(options).string();
    launch.args = engineSwitches(options, geteuid() == 0);
    launch.args.push_back("--remote-debugging-pipe");
    launch.args.push_back("--enable-begin-frame-control");
    launch.args.push_back("--user-data-dir=" + profile_.string());
    launch.args.push_back("--window-size=" + std::to_string(settings_.width) + "," + std::to_string(settings_.height));
    launch.logPath = logPath.string();

    if (settings_.audio && audioSink_) {
        std::string sink = "qn_page_" + std::to_string(getpid()) + "_" + std::to_string(sinkCounter.fetch_add(1));
        std::string why;
        audio_ = PageAudio::create(sink, &why);
        if (audio_) {
            launch.env.emplace_back("PULSE_SINK", sink);
        } else {
            logWarn("[{}] page audio is not available: {}", settings_.id, why);
        }
    }
    if (!audio_) {
        launch.args.push_back("--mute-audio");
    }

    std::weak_ptr<BrowserSource> weak = weak_from_this();
    pipe_ = std::make_unique<DevToolsPipe>(
        [weak](Json message) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            // Pictures go straight to the painter, not through the UI thread.
            if (message.getString("method", "") == "Page.screencastFrame") {
                self->onScreencastFrame(message);
                return;
            }
            postTask([self, m = std::move(message)] { self->handleEvent(m); });
        },
        [weak](int waitStatus) {
            if (auto self = weak.lock()) {
                postTask([self, waitStatus] { self->onEngineExit(waitStatus); });
            }
        });
    std::string why;
    if (!pipe_->start(launch, &why)) {
        logError("[{}] {}", settings_.id, why);
        pipe_.reset();
        createFailed(why);
        return;
    }
    if (painters_.empty()) {
        for (int i = 0; i < pictureDecoders; ++i) {
            painters_.emplace_back([this] { paintLoop(); });
        }
        painters_.emplace_back([this] { paintHeldLoop(); });
    }
    createStep(0);
}

// The page is made step by step, each step when the engine answered the last.
void BrowserSource::createStep(int step) {
    auto next = [self = shared_from_this(), step](const Json& answer) {
        if (answer.has("error")) {
            self->createFailed(answer.get("error").getString("message", "error"));
            return;
        }
        const Json& result = answer.get("result");
        if (step == 1) {
            self->targetId_ = result.getString("targetId", "");
        } else if (step == 2) {
            self->sessionId_ = result.getString("sessionId", "");
        }
        self->createStep(step + 1);
    };
    const auto background = settings_.transparent ? Json{{"r", 0}, {"g", 0}, {"b", 0}, {"a", 0}}
                                                  : Json{{"r", 255}, {"g", 255}, {"b", 255}, {"a", 1}};
    switch (step) {
    case 0:
        callUi("Target.setDiscoverTargets", Json{{"discover", true}}, "", next);
        break;
    case 1:
        callUi("Target.createTarget",
               Json{{"url", "about:blank"},
                    {"width", settings_.width},
                    {"height", settings_.height},
                    {"enableBeginFrameControl", true}},
               "", next);
        break;
    case 2:
        callUi("Target.attachToTarget", Json{{"targetId", targetId_}, {"flatten", true}}, "", next);
        break;
    case 3:
        // The answers come in order: the last one says all are on.
        for (const char* domain : {"Page.enable", "Runtime.enable", "Log.enable", "Network.enable"}) {
            callPage(domain, Json::object());
        }
        callPage("Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
        callPage("Runtime.addBinding", Json{{"name", titleBinding}, {"executionContextName", titleWorld}});
        callPage("Page.addScriptToEvaluateOnNewDocument", Json{{"source", titleWatcher}, {"worldName", titleWorld}});
        if (audio_) {
            callPage("Page.addScriptToEvaluateOnNewDocument", Json{{"source", pageSoundWatcher}});
        }
        if (!settings_.startScript.empty())
            callPage("Page.addScriptToEvaluateOnNewDocument", Json{{"source", settings_.startScript}});
        callPage("Emulation.setFocusEmulationEnabled", Json{{"enabled", true}});
        callUi("Emulation.setDefaultBackgroundColorOverride", Json{{"color", background}}, sessionId_, next);
        break;
    default:
        afterCreated();
        break;
    }
}

void BrowserSource::createFailed(const std::string& why) {
    logError("[{}] CreateBrowser failed", settings_.id);
    if (!why.empty()) {
        logDebug("[{}] {}", settings_.id, why);
    }
    setStatus([](Status& s) { s.error = "CreateBrowser failed"; });
    ready_ = false;
    if (pipe_) {
        pipe_->closeBrowser(0);
    }
    audio_.reset();
}

void BrowserSource::afterCreated() {
    ready_ = true;
    counted_ = true;
    browsers::opened();
    setStatus([](Status& s) { s.alive = true; });
    logInfo("[{}] browser created ({}x{}, {}, {})", settings_.id, settings_.width, settings_.height, "software",
            settings_.externalBeginFrame ? "output-clocked" : "self-paced");
    if (closing_) {
        doClose();
        return;
    }
    startAudio();
    startScreencast();
    callPage("Page.navigate", Json{{"url", startUrl_}});
    if (!settings_.externalBeginFrame) {
        nextSelfPaced_ = Clock::now();
        scheduleSelfPaced();
    }
}

void BrowserSource::doClose() {
    closing_ = true;
    if (!ready_ && !counted_) {
        // Not made yet: the creation's end closes it; never made: nothing.
        if (pipe_ && !created_) {
            pipe_->closeBrowser(2000);
        }
        return;
    }
    stopScreencast();
    ready_ = false;
    if (pipe_) {
        pipe_->closeBrowser(3000);
    }
}

void BrowserSource::applyCss() {
    if (!ready_ || css_.empty() || mainContextId_ == 0) {
        return; // the next completed load applies it
    }
    Json args = Json::array();
    args.pushBack(Json{{"value", css_}});
    callPage("Runtime.callFunctionOn", Json{{"functionDeclaration", cssFunction},
                                            {"executionContextId", mainContextId_},
                                            {"arguments", std::move(args)},
                                            {"silent", true}});
}

void BrowserSource::reloadPage(bool ignoreCache) {
    if (!ready_ || closing_) {
        return;
    }
    callPage("Page.reload", Json{{"ignoreCache", ignoreCache}});
}

void BrowserSource::clearCache() {
    if (!ready_ || pendingDevToolsId_ != 0) {
        return;
    }
    std::weak_ptr<BrowserSource> weak = weak_from_this();
    int id = pipe_->call("Network.clearBrowserCache", Json::object(), sessionId_, [weak](const Json& message) {
        if (auto self = weak.lock()) {
            int answered = static_cast<int>(message.getInt("id", 0));
            bool success = !message.has("error");
            postTask([self, answered, success] { self->onDevToolsResult(answered, success); });
        }
    });
    if (id == 0) {
        logWarn("[{}] could not clear the cache", settings_.id);
        reloadPage(true);
        return;
    }
    pendingDevToolsId_ = id;
}

void BrowserSource::onDevToolsResult(int id, bool success) {
    if (id != pendingDevToolsId_) {
        return;
    }
    pendingDevToolsId_ = 0;
    if (!success) {
        logWarn("[{}] clearing the cache failed", settings_.id);
    }
    reloadPage(true);
}

} // namespace qn::browser
