#include "lumoranative/ControlWindow.h"

#include "AppEngine.h"
#include "lumoranative/DesktopShell.h"
#include "lumoranative/PageWindow.h"

#include <qn/browser/UiThread.h>
#include <qn/web/Log.h>

#include <QGuiApplication>
#include <QScreen>

#include <fmt/format.h>

#include <utility>

namespace lumoranative::cefhost {

using qn::web::Json;

namespace {

constexpr int placementDelayMs = 500;
constexpr int emptyPopupMs = 3000;
constexpr int launchTimeoutMs = 15000;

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
    (void)sessionId;
    controlTarget_ = targetId;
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
