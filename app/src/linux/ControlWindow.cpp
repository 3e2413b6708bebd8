#include "lumoranative/ControlWindow.h"

#include "AppEngine.h"
#include "lumoranative/DesktopShell.h"
#include "lumoranative/PageWindow.h"
#include "lumoranative/TextConversion.h"

#include <qn/browser/UiThread.h>
#include <qn/web/Log.h>

#include <QGuiApplication>
#include <QScreen>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace lumoranative::cefhost {

using qn::web::Json;

namespace {

constexpr int placementDelayMs = 500;
constexpr int emptyPopupMs = 3000;
constexpr int launchTimeoutMs = 15000;
constexpr std::size_t maxDroppedFiles = 1000;

// Drops are watched from a world of their own, out of the page's reach: the
// page's scripts can neither call the binding nor see the kept files. The
// script only listens; the page handles the drag and drop as usual. Paths are
// known only on the drop (a drag's files are hidden until then), so the
// entry of files is announced first.
constexpr const char* dropWorld = "lumoraNativeDrops";
constexpr const char* dropBinding = "lumoraNativeFilesDropped";
constexpr const char* dropScript = R"js((() => {
  const report = (message) => {
    const send = globalThis.lumoraNativeFilesDropped;
    if (typeof send === 'function') send(JSON.stringify(message));
  };
  const hasFiles = (e) => e.isTrusted && e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files');
  let announced = false;
  let next = 0;
  let kept = null;
  globalThis.lumoraNativeDroppedFile = (id, index) => (kept && kept.id === id ? kept.files[index] : undefined);
  addEventListener('dragenter', (e) => {
    if (announced || !hasFiles(e)) return;
    announced = true;
    report({ event: 'enter' });
  }, true);
  addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    announced = false;
    kept = { id: ++next, files: Array.from(e.dataTransfer.files) };
    report({ event: 'drop', id: kept.id, count: kept.files.length });
  }, true);
})();)js";

ScreenRect toRect(const QRect& r) { return {r.x(), r.y(), r.width(), r.height()}; }

Json boundsJson(const ScreenRect& b) {
    return Json{{"left", b.x}, {"top", b.y}, {"width", b.width}, {"height", b.height}, {"windowState", "normal"}};
}

WindowState stateOf(const Json& bounds) {
    WindowState s;
    s.bounds = {static_cast<int>(bounds.getInt("left", 0)), static_cast<int>(bounds.getInt("top", 0)),
                static_cast<int>(bounds.getInt("width", 0)), static_cast<int>(bounds.getInt("height", 0))};
    const std::string state = bounds.getString("windowState", "normal");
    s.maximized = state == "maximized";
    s.minimized = state == "minimized";
    s.fullscreen = state == "fullscreen";
    return s;
}

} // namespace

ControlWindow::ControlWindow(std::string url, ControlWindowConfig placement, std::function<void()> onHidden,
                             std::function<void(const ControlWindowConfig&)> onPlacementChanged, Engine engine)
    : url_(std::move(url)), placement_(placement), onHidden_(std::move(onHidden)),
      onPlacementChanged_(std::move(onPlacementChanged)), engineConfig_(std::move(engine)) {}

ControlWindow::~ControlWindow() {
    popups.clear();
    engine_.reset();
}

void ControlWindow::setViewCallbacks(std::function<void(void*)> onWindowHandle, std::function<void(bool)> onVisible,
                                     std::function<void()> onDestroyed) {
    onWindowHandle_ = std::move(onWindowHandle);
    onVisible_ = std::move(onVisible);
    onDestroyed_ = std::move(onDestroyed);
}

bool ControlWindow::isOpen() const { return !controlTarget_.empty(); }
std::uint32_t ControlWindow::xWindow() const { return xWindow_; }

std::vector<std::string> ControlWindow::pagePaths() const {
    std::vector<std::string> out;
    for (const auto& [path, page] : popups) out.push_back(path);
    return out;
}

std::shared_ptr<PageWindow> ControlWindow::pageWindow(const std::string& path) const {
    const auto it = popups.find(path);
    return it == popups.end() ? nullptr : it->second;
}

ScreenRect ControlWindow::initialBounds() const {
    std::vector<ScreenRect> areas;
    ScreenRect primary{0, 0, 1920, 1080};
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (const QScreen* screen : QGuiApplication::screens()) areas.push_back(toRect(screen->availableGeometry()));
        if (const QScreen* screen = QGuiApplication::primaryScreen()) primary = toRect(screen->availableGeometry());
    }
    return controlWindowBounds(placement_, areas, primary);
}

void ControlWindow::count(const std::string& targetId) {
    if (counted_.insert(targetId).second) qn::browser::browsers::opened();
}

void ControlWindow::uncount(const std::string& targetId) {
    if (counted_.erase(targetId)) qn::browser::browsers::closed();
}

void ControlWindow::show() {
    if (closing) return;
    if (!engine_)
        engine_ = std::make_unique<AppEngine>(weak_from_this(), engineConfig_.program, engineConfig_.profile,
                                              engineConfig_.switches, engineConfig_.logPath);
    if (!controlTarget_.empty()) {
        if (lastState_.minimized && windowId_)
            engine_->call("Browser.setWindowBounds",
                          Json{{"windowId", static_cast<std::int64_t>(windowId_)}, {"bounds", Json{{"windowState", "normal"}}}});
        engine_->call("Target.activateTarget", Json{{"targetId", controlTarget_}});
        engine_->windows().activate(xWindow_);
        if (onVisible_) onVisible_(true);
        return;
    }
    // A show while the engine ends with its last window waits for its end;
    // one while the window is on its way opens no second one.
    if (ending_) {
        showAfterEnd_ = true;
        return;
    }
    if (launching_) return;
    launching_ = true;
    const std::uint32_t generation = ++shownGeneration_;
    qn::browser::postDelayedTask(
        [weak = weak_from_this(), generation] {
            if (auto w = weak.lock(); w && w->shownGeneration_ == generation) w->launching_ = false;
        },
        launchTimeoutMs);
    const std::string marked = markedControlUrl(url_);
    if (engine_->running()) {
        engine_->handOver(marked);
        return;
    }
    const ScreenRect b = initialBounds();
    std::vector<std::string> switches{"--app=" + marked, fmt::format("--window-position={},{}", b.x, b.y),
                                      fmt::format("--window-size={},{}", b.width, b.height)};
    if (placement_.valid && placement_.maximized) switches.push_back("--start-maximized");
    std::string error;
    if (!engine_->start(switches, &error)) {
        qn::logError("Control window: the browser engine could not be started: {}", error);
        launching_ = false;
    }
}

void ControlWindow::close() {
    if (closing) return;
    storePlacement();
    closing = true;
    auto pages = std::move(popups);
    popups.clear();
    for (auto& [path, page] : pages) page->close();
    if (engine_ && engine_->running()) {
        if (!controlTarget_.empty()) engine_->call("Target.closeTarget", Json{{"targetId", controlTarget_}});
        engine_->closeBrowser(4000);
    }
}

void ControlWindow::targetAttached(const std::string& targetId, const std::string& sessionId, const std::string& url,
                                   const std::string& openerId, bool waiting) {
    const auto resume = [&] {
        if (waiting) engine_->call("Runtime.runIfWaitingForDebugger", Json::object(), sessionId);
    };
    if (!openerId.empty()) {
        // A pop-up: its first request says where it goes; it never loads.
        pendingPopups_[sessionId] = {targetId, false};
        engine_->call("Fetch.enable",
                      Json{{"patterns", Json(Json::Array{Json{{"urlPattern", "*"}, {"resourceType", "Document"},
                                                              {"requestStage", "Request"}}})}},
                      sessionId);
        resume();
        qn::browser::postDelayedTask(
            [weak = weak_from_this(), sessionId] {
                auto w = weak.lock();
                if (!w || !w->engine_) return;
                const auto it = w->pendingPopups_.find(sessionId);
                if (it == w->pendingPopups_.end()) return;
                w->engine_->call("Target.closeTarget", Json{{"targetId", it->second.targetId}});
                w->pendingPopups_.erase(it);
            },
            emptyPopupMs);
        return;
    }
    if (controlTarget_.empty() && url.rfind(markedControlUrl(url_), 0) == 0) {
        watchDrops(sessionId); // before the page runs
        resume();
        controlAttached(targetId, sessionId);
        return;
    }
    for (auto& [path, page] : popups) {
        if (!page->launched() || !page->targetId().empty()) continue;
        const PopupRoute route = routePopup(url_, url, false);
        if (route.kind != PopupRoute::pageWindow || route.key != path) continue;
        count(targetId);
        page->attached(targetId, sessionId);
        resume();
        return;
    }
    resume();
}

void ControlWindow::popupRequest(const std::string& sessionId, const std::string& requestId, const std::string& url) {
    const auto it = pendingPopups_.find(sessionId);
    if (it == pendingPopups_.end()) {
        engine_->call("Fetch.continueRequest", Json{{"requestId", requestId}}, sessionId);
        return;
    }
    engine_->call("Fetch.failRequest", Json{{"requestId", requestId}, {"errorReason", "Aborted"}}, sessionId);
    engine_->call("Target.closeTarget", Json{{"targetId", it->second.targetId}});
    pendingPopups_.erase(it);
    openPopup(url);
}

void ControlWindow::openPopup(const std::string& url) {
    const PopupRoute route = routePopup(url_, url, closing);
    if (route.kind == PopupRoute::drop) return;
    if (route.kind == PopupRoute::shell) {
        if (openInShell)
            openInShell(url);
        else
            lumoranative::openInShell(url);
        return;
    }
    // A page window closed but not yet removed counts as absent.
    if (const auto it = popups.find(route.key); it != popups.end() && !it->second->closed()) {
        it->second->navigate(url);
        return;
    }
    // The removal is posted, and removes only the entry of this window.
    auto holder = std::make_shared<const PageWindow*>(nullptr);
    auto page = std::make_shared<PageWindow>(*engine_, url, [weak = weak_from_this(), key = route.key, holder] {
        qn::browser::postTask([weak, key, holder] {
            auto w = weak.lock();
            if (!w) return;
            if (const auto it = w->popups.find(key); it != w->popups.end() && it->second.get() == *holder)
                w->popups.erase(it);
        });
    });
    *holder = page.get();
    popups[route.key] = page;
    page->show();
}

void ControlWindow::targetGone(const std::string& targetId) {
    std::erase_if(pendingPopups_, [&](const auto& p) { return p.second.targetId == targetId; });
    if (!targetId.empty() && targetId == controlTarget_) {
        controlGone();
        return;
    }
    for (auto& [path, page] : popups)
        if (page->targetId() == targetId) page->destroyed();
    uncount(targetId);
}

void ControlWindow::engineEnded() {
    engine_->forget();
    launching_ = false;
    ending_ = false;
    pendingPopups_.clear();
    if (!controlTarget_.empty()) controlGone();
    for (auto& [path, page] : popups)
        if (!page->targetId().empty() || page->launched()) page->destroyed();
    for (auto ids = counted_; const auto& id : ids) uncount(id);
    if (std::exchange(showAfterEnd_, false) && !closing) show();
}

void ControlWindow::controlGone() {
    const std::string target = std::move(controlTarget_);
    controlTarget_.clear();
    controlSession_.clear();
    ++dropGeneration_;
    windowId_ = 0;
    xWindow_ = 0;
    ++shownGeneration_;
    uncount(target);
    if (closing) {
        if (onDestroyed_) onDestroyed_();
        return;
    }
    // The close button: the program keeps running, reachable from the tray.
    // Without page windows the engine ends with it (made sure of here).
    if (counted_.empty() && engine_ && engine_->running()) {
        ending_ = true;
        engine_->closeBrowser(3000);
    }
    storePlacement();
    if (onVisible_) onVisible_(false);
    if (onDestroyed_) onDestroyed_();
    if (onHidden_) onHidden_();
}

void ControlWindow::controlAttached(const std::string& targetId, const std::string& sessionId) {
    controlTarget_ = targetId;
    controlSession_ = sessionId;
    launching_ = false;
    count(targetId);
    if (closing) {
        engine_->call("Target.closeTarget", Json{{"targetId", targetId}});
        return;
    }
    const std::uint32_t generation = ++shownGeneration_;
    const ScreenRect b = initialBounds();
    const bool maximized = placement_.valid && placement_.maximized;
    engine_->call("Browser.getWindowForTarget", Json{{"targetId", targetId}}, {},
                  [this, generation, b, maximized](const Json& answer) {
                      if (shownGeneration_ != generation) return;
                      const Json& id = answer.get("result").get("windowId");
                      if (!id.isInteger()) return;
                      windowId_ = static_cast<std::uint32_t>(id.asInt(0));
                      engine_->call("Browser.setWindowBounds", Json{{"windowId", id}, {"bounds", Json{{"windowState", "normal"}}}});
                      engine_->call("Browser.setWindowBounds", Json{{"windowId", id}, {"bounds", boundsJson(b)}});
                      if (maximized)
                          engine_->call("Browser.setWindowBounds",
                                        Json{{"windowId", id}, {"bounds", Json{{"windowState", "maximized"}}}});
                      lookForWindow(300, generation);
                  });
}

void ControlWindow::watchDrops(const std::string& sessionId) {
    // The page agent runs the script, and the runtime reports the binding
    // calls, only once enabled.
    engine_->call("Page.enable", Json::object(), sessionId);
    engine_->call("Runtime.enable", Json::object(), sessionId);
    engine_->call("Runtime.addBinding", Json{{"name", dropBinding}, {"executionContextName", dropWorld}}, sessionId);
    engine_->call("Page.addScriptToEvaluateOnNewDocument",
                  Json{{"source", dropScript}, {"worldName", dropWorld}, {"runImmediately", Json(true)}}, sessionId);
}

void ControlWindow::bindingCalled(const std::string& sessionId, const std::string& name, const std::string& payload,
                                  std::int64_t contextId) {
    if (name != dropBinding || sessionId.empty() || sessionId != controlSession_) return;
    const auto message = Json::parse(payload);
    if (!message || !message->isObject()) return;
    const std::string event = message->getString("event", "");
    if (event == "enter") {
        if (onDropResolving) onDropResolving(true);
    } else if (event == "drop") {
        const std::int64_t count = message->getInt("count", 0);
        resolveDrop(contextId, message->getInt("id", 0),
                    static_cast<std::size_t>(std::clamp<std::int64_t>(count, 0, maxDroppedFiles)));
    }
}

// Each kept file's path, through its object in the drop world; the list
// goes out once every file has answered, in the order of the drop.
void ControlWindow::resolveDrop(std::int64_t contextId, std::int64_t dropId, std::size_t count) {
    struct Drop {
        std::vector<std::string> paths;
        std::size_t waiting = 0;
    };
    const unsigned generation = ++dropGeneration_;
    auto drop = std::make_shared<Drop>();
    drop->paths.resize(count);
    drop->waiting = count;
    const std::string session = controlSession_;
    auto finish = [this, generation, drop, session] {
        if (generation != dropGeneration_) return;
        engine_->call("Runtime.releaseObjectGroup", Json{{"objectGroup", dropWorld}}, session);
        std::vector<std::filesystem::path> files;
        for (const auto& p : drop->paths)
            if (!p.empty()) files.push_back(utf8Path(p));
        if (!files.empty() && onFilesDropped)
            onFilesDropped(std::move(files));
        else if (onDropResolving)
            onDropResolving(false);
    };
    if (count == 0) {
        finish();
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto answered = [drop, i, finish](std::string path) {
            drop->paths[i] = std::move(path);
            if (--drop->waiting == 0) finish();
        };
        engine_->call("Runtime.evaluate",
                      Json{{"expression", fmt::format("globalThis.lumoraNativeDroppedFile({}, {})", dropId, i)},
                           {"contextId", contextId},
                           {"objectGroup", dropWorld}},
                      session, [this, answered, session, generation](const Json& answer) {
                          const std::string objectId = answer.get("result").get("result").getString("objectId", "");
                          if (objectId.empty() || generation != dropGeneration_) {
                              answered({});
                              return;
                          }
                          engine_->call("DOM.getFileInfo", Json{{"objectId", objectId}}, session,
                                        [answered](const Json& info) {
                                            answered(info.get("result").getString("path", ""));
                                        });
                      });
    }
}

void ControlWindow::lookForWindow(int triesLeft, std::uint32_t generation) {
    if (shownGeneration_ != generation || controlTarget_.empty() || !engine_) return;
    engine_->call("Browser.getWindowForTarget", Json{{"targetId", controlTarget_}}, {},
                  [this, triesLeft, generation](const Json& answer) {
                      if (shownGeneration_ != generation || !engine_ || !engine_->running()) return;
                      const WindowState state = stateOf(answer.get("result").get("bounds"));
                      const std::uint32_t found = engine_->windows().find(engine_->pid(), state.bounds, {});
                      if (!found) {
                          if (triesLeft > 0)
                              qn::browser::postDelayedTask(
                                  [weak = weak_from_this(), triesLeft, generation] {
                                      if (auto w = weak.lock()) w->lookForWindow(triesLeft - 1, generation);
                                  },
                                  100);
                          else
                              qn::logWarn("Control window: its X window was not found; no native views");
                          return;
                      }
                      xWindow_ = found;
                      engine_->windows().watch(found);
                      engine_->windows().setMinimumSize(found, 640, 480);
                      // The window manager may still be applying the first bounds
                      // or the maximised state: its state counts once it has
                      // (a close before that stores nothing).
                      for (const int delayMs : {300, 1000})
                          qn::browser::postDelayedTask(
                              [weak = weak_from_this(), generation] {
                                  if (auto w = weak.lock(); w && w->shownGeneration_ == generation) w->queryState();
                              },
                              delayMs);
                      if (onWindowHandle_) onWindowHandle_(reinterpret_cast<void*>(static_cast<std::uintptr_t>(found)));
                      if (onVisible_) onVisible_(true);
                  });
}

// The X window holds the engine's bars (at the top) and the viewport: what
// it has beyond the viewport's device pixels lies before the page.
void ControlWindow::measureViewport(std::function<void(int x, int y)> answer) {
    if (!engine_ || controlSession_.empty() || xWindow_ == 0) return;
    engine_->call("Runtime.evaluate",
                  Json{{"expression", "[innerWidth, innerHeight, devicePixelRatio]"}, {"returnByValue", Json(true)}},
                  controlSession_, [this, answer = std::move(answer), window = xWindow_](const Json& reply) {
                      const Json& value = reply.get("result").get("result").get("value");
                      if (window != xWindow_ || !engine_ || !value.isArray() || value.size() != 3) return;
                      const double ratio = value.at(2).asDouble(0);
                      const auto size = engine_->windows().size(window);
                      if (!size || !(ratio > 0)) return;
                      const auto beyond = [ratio](int whole, const Json& css) {
                          return std::max(0, whole - static_cast<int>(std::lround(css.asDouble(0) * ratio)));
                      };
                      answer(beyond(size->first, value.at(0)), beyond(size->second, value.at(1)));
                  });
}

void ControlWindow::windowConfigured(std::uint32_t window) {
    if (window != xWindow_ || xWindow_ == 0) return;
    const int generation = ++placementGeneration;
    queryState();
    qn::browser::postDelayedTask(
        [weak = weak_from_this(), generation] {
            if (auto w = weak.lock(); w && w->placementGeneration == generation) w->storePlacement();
        },
        placementDelayMs);
}

void ControlWindow::queryState() {
    if (!engine_ || controlTarget_.empty()) return;
    engine_->call("Browser.getWindowForTarget", Json{{"targetId", controlTarget_}}, {},
                  [this, target = controlTarget_](const Json& answer) {
                      if (target != controlTarget_) return;
                      const Json& bounds = answer.get("result").get("bounds");
                      if (!bounds.isObject()) return;
                      lastState_ = stateOf(bounds);
                      haveState_ = true;
                  });
}

void ControlWindow::storePlacement() {
    if (!haveState_) return;
    if (const auto changed = placementToStore(placement_, lastState_)) {
        placement_ = *changed;
        if (onPlacementChanged_) onPlacementChanged_(placement_);
    }
}

} // namespace lumoranative::cefhost
