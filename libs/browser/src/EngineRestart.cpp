// When a page's engine process ends on its own: a new engine with the page
// loaded in it again, or, after too many in a minute, a cleared picture and
// the owner told that the page is gone.
#include "qn/browser/BrowserSource.h"

#include "Recovery.h"
#include "linux/DevToolsPipe.h"
#include "qn/browser/UiThread.h"
#include "qn/web/Log.h"

#include <chrono>

namespace qn::browser {
namespace {

std::int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void BrowserSource::engineEnded(bool wasReady, int code) {
    const bool wasRestart = restarting_;
    restarting_ = false;
    // Closed by its owner, or it never came up when it was created ("CreateBrowser failed" says so).
    if (closing_ || (!wasReady && !wasRestart)) {
        return;
    }
    if (wasReady && settings_.onLoadStart) {
        settings_.onLoadStart(); // the page went with it and loads again in the new engine
    }
    if (!restarts_) {
        restarts_ = std::make_unique<EngineRestarts>();
    }
    const auto restart = restarts_->onEngineEnded(steadyNs());
    if (!restart) {
        const std::string why =
            fmt::format("its browser engine ended after {} restarts within a minute", EngineRestarts::maxRestarts);
        logError("[{}] browser engine ended unexpectedly ({}) after {} restarts within a minute: it stays down",
                 settings_.id, code, EngineRestarts::maxRestarts);
        setStatus([&](Status& s) { s.error = "the page is down: " + why; });
        clearPicture();
        pipe_.reset(); // its reader has ended with the engine: joined now, not at the source's end
        if (settings_.onGone) {
            settings_.onGone(why);
        }
        return;
    }
    logError("[{}] browser engine ended unexpectedly ({}), restarting it in {} ms (restart {})", settings_.id, code,
             restart->delayMs, restart->number);
    setStatus([&](Status& s) { s.error = fmt::format("browser engine ended, restarting (restart {})", restart->number); });
    blankPicture();
    postDelayedTask([self = shared_from_this()] { self->restartEngine(); }, restart->delayMs);
}

void BrowserSource::restartEngine() {
    if (closing_ || ready_ || restarting_) {
        return;
    }
    int number = 0;
    {
        std::lock_guard lock(statusMutex_);
        number = ++status_.restarts;
        // The page as it was last shown, also after a navigation.
        if (!status_.url.empty()) {
            startUrl_ = status_.url;
        }
    }
    logInfo("[{}] starting a new browser engine (restart {})", settings_.id, number);
    restarting_ = true;
    launchEngine();
    if (!pipe_) {
        engineEnded(false, 127); // it did not even start; launchEngine said why
    }
}

// What the lost page showed last is not what is on air any more: transparent
// black, which an opaque channel shows as black.
void BrowserSource::blankPicture() {
    {
        std::lock_guard lock(queueMutex_);
        hasQueued_ = false;
        ++paintGeneration_;
    }
    std::lock_guard lock(paintMutex_);
    paintedWidth_ = 0;
    paintedHeight_ = 0;
    if (target_ && settings_.width > 0 && settings_.height > 0) {
        const std::vector<std::uint8_t> black(std::size_t(settings_.width) * std::size_t(settings_.height) * 4, 0);
        target_->writePixels(black.data(), settings_.width, settings_.height, std::size_t(settings_.width) * 4);
    }
}

void BrowserSource::clearPicture() {
    stopPainter(); // no picture still on its way may come after this
    blankPicture();
}

} // namespace qn::browser
