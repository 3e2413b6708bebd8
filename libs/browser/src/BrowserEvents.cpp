// What the page reports: loads, errors, console, crashes, sound.
#include "qn/browser/BrowserSource.h"

#include "PageSound.h"
#include "Recovery.h"
#include "linux/DevToolsPipe.h"
#include "linux/PageAudio.h"
#include "qn/browser/UiThread.h"
#include "qn/web/Log.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace qn::browser {
namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The text of a console call: its arguments joined by spaces, as the
// engine's own console log shows them.
std::string consoleText(const qn::web::Json& args) {
    std::string text;
    for (const auto& arg : args.items()) {
        if (!text.empty()) {
            text.push_back(' ');
        }
        const std::string type = arg.getString("type", "");
        const auto& value = arg.get("value");
        if (value.isString()) {
            text += *value.stringPtr();
        } else if (type == "undefined") {
            text += "undefined";
        } else if (arg.has("unserializableValue")) {
            text += arg.getString("unserializableValue", "");
        } else if (arg.has("description")) {
            text += arg.getString("description", "");
        } else if (!value.isNull() || arg.has("value")) {
            text += value.dump();
        } else {
            text += type;
        }
    }
    return text;
}

} // namespace

void BrowserSource::handleEvent(const Json& message) {
    const std::string method = message.getString("method", "");
    const Json& params = message.get("params");
    const std::string session = message.getString("sessionId", "");

    if (session.empty()) {
        // The browser's own events: about targets.
        const Json& info = params.get("targetInfo");
        if (method == "Target.targetInfoChanged" && info.getString("targetId", "") == targetId_) {
            std::string title = info.getString("title", "");
            setStatus([&](Status& s) { s.title = title; });
        } else if (method == "Target.targetCrashed" && params.getString("targetId", "") == targetId_) {
            onRendererTerminated(params.getString("status", ""), params.getInt("errorCode", 0));
        }
        return;
    }
    if (session != sessionId_ || !ready_) {
        return; // before ready: the blank page the target starts with
    }
    if (method == "Runtime.consoleAPICalled") {
        onConsole(params);
        const auto& args = params.get("args").items();
        if (std::any_of(args.begin(), args.end(), [](const Json& arg) { return arg.has("objectId"); })) {
            releaseConsoleEntries();
        }
    } else if (method == "Log.entryAdded") {
        onLogEntry(params.get("entry"));
    } else if (method == "Runtime.exceptionThrown") {
        onException(params.get("exceptionDetails"));
        releaseConsoleEntries();
    } else if (method == "Runtime.executionContextCreated") {
        const Json& context = params.get("context");
        const Json& aux = context.get("auxData");
        if (aux.getBool("isDefault", false)) {
            pageContextIds_.push_back(static_cast<int>(context.getInt("id", 0)));
        }
        if (aux.getString("frameId", "") == targetId_) {
            if (aux.getBool("isDefault", false)) {
                mainContextId_ = static_cast<int>(context.getInt("id", 0));
            } else if (context.getString("name", "") == "__qn_host") {
                titleContextId_ = static_cast<int>(context.getInt("id", 0));
            }
        }
    } else if (method == "Runtime.executionContextDestroyed") {
        const auto id = params.getInt("executionContextId", -1);
        std::erase(pageContextIds_, static_cast<int>(id));
        if (id == mainContextId_) {
            mainContextId_ = 0;
        }
    } else if (method == "Runtime.executionContextsCleared") {
        mainContextId_ = 0;
        titleContextId_ = 0;
        pageContextIds_.clear();
    } else if (method == "Runtime.bindingCalled") {
        // Only the main frame's watcher reports the title.
        if (titleContextId_ != 0 && params.getInt("executionContextId", -1) == titleContextId_ &&
            params.getString("name", "") == "__qnTitle") {
            std::string title = params.getString("payload", "");
            if (!title.empty()) {
                setStatus([&](Status& s) { s.title = title; });
            }
        }
    } else if (method == "Page.frameNavigated") {
        onFrameNavigated(params.get("frame"));
    } else if (method == "Page.navigatedWithinDocument") {
        if (params.getString("frameId", "") == targetId_) {
            std::string url = params.getString("url", "");
            setStatus([&](Status& s) { s.url = url; });
        }
    } else if (method == "Page.frameStartedLoading" || method == "Page.frameStoppedLoading") {
        if (params.getString("frameId", "") == targetId_) {
            bool loading = method == "Page.frameStartedLoading";
            setStatus([&](Status& s) { s.loading = loading; });
        }
    } else if (method == "Page.lifecycleEvent") {
        if (params.getString("name", "") == "load" && params.getString("frameId", "") == targetId_) {
            const bool sameDocument = params.getString("loaderId", "") == mainRequestId_;
            onLoadEnd(sameDocument ? mainHttpStatus_ : 0);
        }
    } else if (method == "Network.requestWillBeSent") {
        if (params.getString("type", "") == "Document" && params.getString("frameId", "") == targetId_) {
            mainRequestId_ = params.getString("requestId", "");
            mainRequestUrl_ = params.get("request").getString("url", "");
            mainHttpStatus_ = 0;
        }
    } else if (method == "Network.responseReceived") {
        if (params.getString("requestId", "") == mainRequestId_) {
            mainHttpStatus_ = static_cast<int>(params.get("response").getInt("status", 0));
        }
    } else if (method == "Network.loadingFailed") {
        if (!mainRequestId_.empty() && params.getString("requestId", "") == mainRequestId_) {
            onLoadError(params.getString("errorText", ""), mainRequestUrl_);
        }
    } else if (method == "Page.windowOpen") {
        logWarn("[{}] blocked popup to {}", settings_.id, params.getString("url", ""));
    }
}

void BrowserSource::onFrameNavigated(const Json& frame) {
    if (frame.has("parentId") || frame.getString("id", "") != targetId_) {
        return;
    }
    // The engine's error page stands for the address that failed.
    errorPage_ = frame.has("unreachableUrl");
    std::string url = errorPage_ ? frame.getString("unreachableUrl", "")
                                 : frame.getString("url", "") + frame.getString("urlFragment", "");
    setStatus([&](Status& s) { s.url = url; });
    if (!errorPage_ && settings_.onLoadStart) {
        settings_.onLoadStart();
    }
}

void BrowserSource::onLoadEnd(int httpStatus) {
    if (errorPage_) {
        return; // the load failed; its error stays
    }
    setStatus([&](Status& s) { s.error = httpStatus < 400 ? std::string() : "HTTP " + std::to_string(httpStatus); });
    std::string url;
    {
        std::lock_guard lock(statusMutex_);
        url = status_.url;
    }
    logInfo("[{}] loaded {} ({})", settings_.id, url, httpStatus);
    applyCss();
}

void BrowserSource::onLoadError(const std::string& errorText, const std::string& failedUrl) {
    const int code = netErrorCode(errorText);
    if (code == -3) {
        return; // aborted by a newer navigation
    }
    std::string message = errorText + " (" + std::to_string(code) + ")";
    logError("[{}] failed to load {}: {}", settings_.id, failedUrl, message);
    setStatus([&](Status& s) { s.error = message; });
}

void BrowserSource::onConsole(const Json& params) {
    const std::string type = params.getString("type", "log");
    const Json& frame = params.get("stackTrace").get("callFrames").at(0);
    const bool mainFrame = mainContextId_ != 0 && params.getInt("executionContextId", -1) == mainContextId_;
    consoleMessage(consoleText(params.get("args")), type == "error" || type == "assert", frame.getString("url", ""),
                   frame.has("lineNumber") ? frame.getInt("lineNumber", 0) + 1 : 0, mainFrame);
}

void BrowserSource::onLogEntry(const Json& entry) {
    // The engine's own messages (network, security, interventions): logged
    // and checked, never offered to the page's owner.
    consoleMessage(entry.getString("text", ""), entry.getString("level", "") == "error", entry.getString("url", ""),
                   entry.has("lineNumber") ? entry.getInt("lineNumber", 0) + 1 : 0, false);
}

void BrowserSource::onException(const Json& details, const std::string& fallbackSource) {
    // An uncaught error reaches the console as the engine shows it there:
    // "Uncaught" (or "Uncaught (in promise)") and the error, without its
    // stack.
    std::string text = details.getString("text", "Uncaught");
    if (details.has("exception")) {
        Json one = Json::array();
        one.pushBack(details.get("exception"));
        std::string error = consoleText(one);
        if (auto stack = error.find("\n    at "); stack != std::string::npos) {
            error.resize(stack);
        }
        if (!error.empty()) {
            text += " " + error;
        }
    }
    const bool mainFrame = mainContextId_ != 0 && details.getInt("executionContextId", -1) == mainContextId_;
    std::string source = details.getString("url", "");
    consoleMessage(text, true, source.empty() ? fallbackSource : source,
                   details.has("lineNumber") ? details.getInt("lineNumber", 0) + 1 : 0, mainFrame);
}

// The engine keeps every object a page logs (and every error it throws) for
// this session until told otherwise: a page that logs objects all day would
// fill the memory. Once per batch of events is enough.
void BrowserSource::releaseConsoleEntries() {
    if (consoleReleasePending_) {
        return;
    }
    consoleReleasePending_ = true;
    postTask([self = shared_from_this()] {
        self->consoleReleasePending_ = false;
        self->callPage("Runtime.discardConsoleEntries", Json::object());
    });
}

void BrowserSource::consoleMessage(const std::string& text, bool error, const std::string& source, std::int64_t line,
                                   bool mainFrame) {
    // Only the page's own main frame may speak to the owner: a sub-frame
    // (an embedded page of anyone's) cannot.
    if (mainFrame && settings_.onConsoleMessage && settings_.onConsoleMessage(text)) {
        return;
    }
    std::string formatted = fmt::format("[{}] console: {} ({}:{})", settings_.id, text, source, line);
    log(error ? LogLevel::warn : LogLevel::debug, formatted);

    if (!isIntegrityFailure(text)) {
        return;
    }
    auto retry = integrity_->onFailure(steadyNs());
    if (!retry) {
        return;
    }
    logWarn("[{}] integrity check failed, clearing the cache and reloading in {} s (attempt {})", settings_.id,
            retry->delayMs / 1000, retry->attempt);
    // A source closed meanwhile is not kept alive for the wait.
    postDelayedTask(
        [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            self->integrity_->done();
            if (!self->closing_) {
                self->clearCache();
            }
        },
        retry->delayMs);
}

void BrowserSource::onRendererTerminated(const std::string& status, std::int64_t code) {
    int crashes = 0;
    setStatus([&](Status& s) {
        s.crashes += 1;
        s.error = "renderer terminated: " + status;
        crashes = s.crashes;
    });
    const std::int64_t delay = crashDelayMs(crashes);
    logError("[{}] renderer terminated (status {}, code {}), reloading in {} ms", settings_.id,
             terminationStatusCode(status), code, delay);
    mainContextId_ = 0;
    pageContextIds_.clear();
    // The document is gone now, not when the reload starts: what the owner
    // sends it meanwhile would be lost. Its picture goes with it.
    if (settings_.onLoadStart) {
        settings_.onLoadStart();
    }
    blankPicture();
    postDelayedTask(
        [self = shared_from_this()] {
            if (self->ready_ && !self->closing_) {
                self->reloadPage(false);
                self->startScreencast();
            }
        },
        delay);
}

void BrowserSource::startAudio() {
    if (!audio_) {
        return;
    }
    std::weak_ptr<BrowserSource> weak = weak_from_this();
    auto sink = audioSink_;
    std::string id = settings_.id;
    std::string why;
    bool ok = audio_->start(
        [sink, this](const float* const* planes, int channelCount, int frames) {
            (void)channelCount;
            sink->write(planes, audioChannels_.load(), frames);
        },
        [weak](const std::string& message) {
            if (auto self = weak.lock()) {
                postTask([self, message] {
                    if (!self->closing_) {
                        logError("[{}] audio stream error: {}", self->settings_.id, message);
                    }
                });
            }
        },
        [weak] {
            if (auto self = weak.lock()) {
                postTask([self] { self->pageAudioBack(); });
            }
        },
        // What reaches the sink: the sink's monitor hands it over as 48 kHz
        // stereo, whatever rate the engine plays at.
        [id](bool playing) {
            if (playing) {
                logInfo("[{}] audio stream started ({} Hz, {} ch)", id, PageAudio::sampleRate, PageAudio::channels);
            } else {
                logInfo("[{}] audio stream stopped", id);
            }
        },
        &why);
    if (!ok) {
        logError("[{}] audio stream error: {}", id, why);
        return;
    }
    audioChannels_ = PageAudio::channels;
}

// The sink is there again after the sound server went away: the engine's
// failed streams are reopened from within the page, in every frame.
void BrowserSource::pageAudioBack() {
    if (closing_) {
        return;
    }
    logInfo("[{}] audio stream started again ({} Hz, {} ch)", settings_.id, PageAudio::sampleRate,
            PageAudio::channels);
    for (const int context : pageContextIds_) {
        callPage("Runtime.evaluate", Json{{"expression", pageSoundRestore}, {"contextId", context}});
    }
}

void BrowserSource::onEngineExit(int waitStatus) {
    const bool wasReady = ready_;
    ready_ = false;
    screencastOn_ = false;
    sessionId_.clear();
    mainContextId_ = 0;
    pendingDevToolsId_ = 0;
    pageContextIds_.clear();
    if (audio_) {
        audio_->stop(); // sound still playing is reported stopped
        audio_.reset();
    }
    setStatus([](Status& s) { s.alive = false; });
    if (counted_) {
        counted_ = false;
        logInfo("[{}] browser closed", settings_.id);
        browsers::closed();
    }
    if (temporaryProfile_ && !profile_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(profile_, ec);
        profile_.clear();
    }
    engineEnded(wasReady, WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -WTERMSIG(waitStatus));
}

} // namespace qn::browser
