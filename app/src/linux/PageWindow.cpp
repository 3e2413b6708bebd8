#include "lumoranative/PageWindow.h"

#include "AppEngine.h"

#include <QGuiApplication>
#include <QScreen>

namespace lumoranative::cefhost {

using qn::web::Json;

namespace {

// Minimum size 800 x 500, on the page's X window once it lies where it was
// put (the window frame may add some pixels).
void limitSize(AppEngine& engine, ScreenRect bounds, int triesLeft) {
    if (!engine.running()) return;
    if (const std::uint32_t window = engine.windows().find(engine.pid(), bounds, {}, 120)) {
        engine.windows().setMinimumSize(window, 800, 500);
        return;
    }
    if (triesLeft > 0)
        engine.postDelayed([&engine, bounds, triesLeft] { limitSize(engine, bounds, triesLeft - 1); }, 100);
}

} // namespace

PageWindow::PageWindow(AppEngine& engine, std::string url, std::function<void()> onClosed)
    : engine_(engine), url_(std::move(url)), onClosed_(std::move(onClosed)) {}

void PageWindow::show() {
    if (closed_) return;
    if (!targetId_.empty()) {
        engine_.call("Target.activateTarget", Json{{"targetId", targetId_}});
        return;
    }
    if (launched_) return; // its page is on its way
    launched_ = true;
    engine_.handOver(url_);
}

void PageWindow::navigate(const std::string& url) {
    if (url != url_) {
        url_ = url;
        if (!sessionId_.empty()) engine_.call("Page.navigate", Json{{"url", url_}}, sessionId_);
    }
    show();
}

void PageWindow::close() {
    if (closed_) return;
    closed_ = true;
    if (!targetId_.empty()) engine_.call("Target.closeTarget", Json{{"targetId", targetId_}});
}

void PageWindow::attached(const std::string& targetId, const std::string& sessionId) {
    targetId_ = targetId;
    sessionId_ = sessionId;
    if (closed_) {
        engine_.call("Target.closeTarget", Json{{"targetId", targetId_}});
        return;
    }
    // The primary display's work area: 85 %, at most 1600 x 1000, centred.
    ScreenRect area{0, 0, 1920, 1080};
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect r = screen->availableGeometry();
        area = {r.x(), r.y(), r.width(), r.height()};
    }
    const ScreenRect b = centredBounds(area);
    engine_.call("Browser.getWindowForTarget", Json{{"targetId", targetId_}}, {}, [&engine = engine_, b](const Json& answer) {
        const Json& id = answer.get("result").get("windowId");
        if (!id.isInteger()) return;
        engine.call("Browser.setWindowBounds",
                    Json{{"windowId", id},
                         {"bounds", Json{{"left", b.x}, {"top", b.y}, {"width", b.width}, {"height", b.height}}}},
                    {}, [&engine, b](const Json&) { limitSize(engine, b, 30); });
    });
}

void PageWindow::destroyed() {
    if (targetId_.empty() && !launched_) return;
    targetId_.clear();
    sessionId_.clear();
    closed_ = true;
    if (onClosed_) {
        auto fn = std::move(onClosed_);
        onClosed_ = nullptr;
        fn();
    }
}

} // namespace lumoranative::cefhost
