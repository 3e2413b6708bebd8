// How a page's pictures get from the engine to the paint target: one begin
// frame per tick, its picture from the engine's screencast (or a screenshot
// with the begin frame), decoded on painter threads and painted in order,
// each at a fixed number of ticks after its own.
#include "qn/browser/BrowserSource.h"

#include "FrameLedger.h"
#include "PaintTurns.h"
#include "PictureHold.h"
#include "linux/DevToolsPipe.h"
#include "qn/browser/Engine.h"
#include "qn/browser/PageFrame.h"
#include "qn/browser/UiThread.h"
#include "qn/web/Log.h"

#include <QCoreApplication>
#include <QTimer>

#include <cmath>

namespace qn::browser {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t nsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

std::int64_t microseconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

} // namespace

void BrowserSource::invalidate() {
    postTask([self = shared_from_this()] {
        std::lock_guard lock(self->paintMutex_);
        if (self->paintedWidth_ > 0 && self->target_) {
            self->target_->writePixels(self->pixels_.data(), self->paintedWidth_, self->paintedHeight_,
                                       std::size_t(self->paintedWidth_) * 4);
        }
    });
}

void BrowserSource::startScreencast() {
    const EngineOptions options = engineOptions();
    usingScreencast_ = options.pictures == EngineOptions::Pictures::screencast;
    {
        std::lock_guard lock(queueMutex_);
        ledger_->restart();
    }
    if (!ready_ || closing_ || !usingScreencast_ || options.leaveScreencastOff) {
        return;
    }
    // The engine refuses a second start, and a page reloaded after a crash
    // keeps its screencast: stop it first.
    if (screencastOn_) {
        callPage("Page.stopScreencast", Json::object());
    }
    callPage("Page.startScreencast", Json{{"format", "png"},
                                          {"maxWidth", settings_.width},
                                          {"maxHeight", settings_.height},
                                          {"everyNthFrame", 1}});
    screencastOn_ = true;
}

void BrowserSource::stopScreencast() {
    if (screencastOn_) {
        callPage("Page.stopScreencast", Json::object());
    }
    screencastOn_ = false;
}

void BrowserSource::checkScreencastSilence() {
    bool silent = false;
    {
        std::lock_guard lock(queueMutex_);
        silent = ledger_->silentAt(Clock::now());
    }
    if (silent) {
        useScreenshots();
    }
}

void BrowserSource::useScreenshots() {
    if (!usingScreencast_ || !ready_ || closing_) {
        return;
    }
    usingScreencast_ = false;
    if (!screenshotsLogged_) {
        screenshotsLogged_ = true;
        logWarn("[{}] the engine's screencast gave no picture for a second while the page changed: "
                "a screenshot with each begin frame from now on",
                settings_.id);
    }
    stopScreencast();
    // What the screencast left out is shown now, not with the next change.
    if (!frameInFlight_) {
        doBeginFrame(Clock::now());
    }
}

void BrowserSource::scheduleSelfPaced() {
    if (!ready_ || closing_) {
        return;
    }
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / frameRate_);
    auto now = Clock::now();
    doBeginFrame(now);
    nextSelfPaced_ += period;
    if (nextSelfPaced_ <= now) {
        nextSelfPaced_ = now + period; // fell behind: no burst to catch up
    }
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextSelfPaced_ - now);
    std::weak_ptr<BrowserSource> weak = weak_from_this();
    QTimer::singleShot(wait, Qt::PreciseTimer, QCoreApplication::instance(), [weak] {
        if (auto self = weak.lock()) {
            self->scheduleSelfPaced();
        }
    });
}

void BrowserSource::doBeginFrame(Clock::time_point frameTime) {
    if (!ready_ || closing_ || !pipe_) {
        waitingFrame_.reset();
        return;
    }
    // The render thread never waits: a tick while the last begin frame is
    // open goes out as soon as that one is answered, unless a newer tick
    // came first.
    if (frameInFlight_.exchange(true)) {
        if (waitingFrame_) {
            ++skipped_;
        }
        waitingFrame_ = frameTime;
        return;
    }
    if (waitingFrame_) {
        ++skipped_; // older than this one
        waitingFrame_.reset();
    }
    std::int64_t frameUs = microseconds(frameTime);
    // The engine wants its frame times to move forward.
    if (frameUs <= lastFrameUs_) {
        frameUs = lastFrameUs_ + 1;
    }
    lastFrameUs_ = frameUs;
    Json params{{"frameTimeTicks", double(frameUs) / 1000.0}, {"interval", double(intervalUs_) / 1000.0}};
    bool screenshot = !usingScreencast_;
    {
        std::lock_guard lock(queueMutex_);
        // The screencast sometimes leaves out the picture of a change; once
        // the page stands still, one screenshot shows how it ended.
        if (!screenshot && ledger_->owesPicture()) {
            ledger_->settling();
            screenshot = true;
        } else if (!screenshot && ledger_->owesFirstPicture()) {
            ledger_->firstPictureAsked();
            screenshot = true;
        }
        repeated_ += ledger_->sent(frameUs);
    }
    if (screenshot) {
        params["screenshot"] = Json{{"format", "png"}, {"optimizeForSpeed", true}};
    }
    std::weak_ptr<BrowserSource> weak = weak_from_this();
    auto sentAt = Clock::now();
    int id = pipe_->call("HeadlessExperimental.beginFrame", std::move(params), sessionId_,
                         [weak, frameUs, sentAt](Json& message) {
                             if (auto self = weak.lock()) {
                                 self->paintAnswer(message, frameUs, sentAt);
                             }
                         });
    if (id == 0) {
        std::lock_guard lock(queueMutex_);
        ledger_->unsent(frameUs);
        frameInFlight_ = false;
        return;
    }
    ++beginFrames_;
}

void BrowserSource::sendWaitingBeginFrame() {
    if (!waitingFrame_ || frameInFlight_) {
        return;
    }
    const auto frameTime = *waitingFrame_;
    waitingFrame_.reset();
    doBeginFrame(frameTime);
}

void BrowserSource::paintAnswer(Json& message, std::int64_t frameUs, Clock::time_point sentAt) {
    protocolNs_ += nsSince(sentAt);
    ++answered_;
    Json* result = message.has("result") ? &message["result"] : nullptr;
    const bool valid = result != nullptr && result->isObject();
    const std::string* screenshot = valid && result->has("screenshotData") ? (*result)["screenshotData"].stringPtr() : nullptr;
    const bool hasScreenshot = screenshot != nullptr && !screenshot->empty();
    const bool damage = hasScreenshot || (valid && result->getBool("hasDamage", false));
    FrameLedger::Answer answer;
    {
        std::lock_guard lock(queueMutex_);
        if (hasScreenshot) {
            queuePicture((*result)["screenshotData"], frameUs, false);
        }
        answer = ledger_->answered(frameUs, damage, Clock::now());
    }
    // Only now: the next begin frame finds this one answered.
    frameInFlight_ = false;
    std::weak_ptr<BrowserSource> waiting = weak_from_this();
    postTask([waiting] {
        if (auto self = waiting.lock()) {
            self->sendWaitingBeginFrame();
        }
    });
    if (answer.checkSilence) {
        std::weak_ptr<BrowserSource> weak = weak_from_this();
        postDelayedTask(
            [weak] {
                if (auto self = weak.lock()) {
                    self->checkScreencastSilence();
                }
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(FrameLedger::silenceStep).count() + 20);
    }
}

void BrowserSource::onScreencastFrame(Json& message) {
    Json& params = message["params"];
    const double stamp = params.get("metadata").getDouble("monotonicTimestamp", 0.0);
    if (!params.get("data").isString() || !(stamp > 0.0)) {
        return;
    }
    const std::int64_t stampUs = std::llround(stamp * 1e6);
    bool matched = false;
    {
        std::lock_guard lock(queueMutex_);
        if (auto frameUs = ledger_->match(stampUs, intervalUs_)) {
            matched = true;
            ++fromScreencast_;
            queuePicture(params["data"], *frameUs, true);
        } else if (ledger_->startPicture()) {
            // The first picture after a start shows what is on the page
            // then, under a time of the engine's own; often the only one
            // until the page changes again.
            ++fromScreencast_;
            ++pictures_;
            queueData(params["data"], stampUs - intervalUs_, true);
        }
    }
    if (!matched && !unmatchedLogged_.exchange(true)) {
        logDebug("[{}] a screencast picture stamped {:.6f} s matched no begin frame", settings_.id, stamp);
    }
}

void BrowserSource::queuePicture(Json& data, std::int64_t frameUs, bool premultiplied) {
    ++pictures_;
    if (!ledger_->picture(frameUs)) {
        ++dropped_; // a later begin frame's picture came first
        return;
    }
    queueData(data, frameUs, premultiplied);
}

void BrowserSource::queueData(Json& data, std::int64_t frameUs, bool premultiplied) {
    if (!target_) {
        return;
    }
    if (hasQueued_) {
        ++dropped_;
    }
    queued_ = std::move(data);
    queuedFrameUs_ = frameUs;
    queuedPremultiplied_ = premultiplied;
    hasQueued_ = true;
    queueWake_.notify_one();
}

void BrowserSource::paintLoop() {
    // This thread's own buffers: what it decodes into goes to the paint
    // thread with the picture, and a spare one comes back.
    std::vector<std::uint8_t> png;
    std::vector<std::uint8_t> pixels;
    for (;;) {
        Json picture;
        std::int64_t frameUs = 0;
        bool premultiplied = false;
        std::uint64_t generation = 0;
        std::uint64_t turn = 0;
        {
            std::unique_lock lock(queueMutex_);
            queueWake_.wait(lock, [&] { return hasQueued_ || stopPainting_; });
            if (stopPainting_) {
                return;
            }
            picture = std::move(queued_);
            frameUs = queuedFrameUs_;
            premultiplied = queuedPremultiplied_;
            hasQueued_ = false;
            generation = paintGeneration_;
            turn = turns_->take(); // in the order the pictures came
        }
        auto start = Clock::now();
        int w = 0;
        int h = 0;
        std::string why;
        bool ok = decodeBase64(*picture.stringPtr(), png) && decodePngBgra(png.data(), png.size(), pixels, w, h, &why);
        if (ok && premultiplied) {
            clampToAlphaBgra(pixels.data(), std::size_t(w) * std::size_t(h));
        }
        decodeNs_ += nsSince(start);
        // The screencast's colour comes premultiplied already; a screenshot's
        // is straight.
        if (ok && !premultiplied) {
            start = Clock::now();
            premultiplyBgra(pixels.data(), std::size_t(w) * std::size_t(h));
            premultiplyNs_ += nsSince(start);
        }
        if (!ok) {
            logDebug("[{}] picture not decoded: {}", settings_.id, why);
        }
        if (!turns_->wait(turn)) {
            return;
        }
        if (ok) {
            handOver(frameUs, w, h, generation, pixels);
        }
        turns_->done(turn);
    }
}

void BrowserSource::handOver(std::int64_t frameUs, int width, int height, std::uint64_t generation,
                             std::vector<std::uint8_t>& pixels) {
    const std::int64_t nowUs = microseconds(Clock::now());
    std::int64_t paintAtUs = nowUs;
    // On the channel's ticks: at a fixed number of ticks after its own.
    if (settings_.externalBeginFrame) {
        paintAtUs = hold_->paintAtUs(frameUs, nowUs);
        holdTicks_ = hold_->ticks();
    }
    {
        std::lock_guard lock(queueMutex_);
        held_.push_back(Held{frameUs, paintAtUs, width, height, generation, std::move(pixels)});
        pixels.clear();
        if (!spare_.empty()) {
            pixels = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    holdWake_.notify_all();
}

void BrowserSource::paintHeldLoop() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        holdWake_.wait(lock, [&] { return stopPainting_ || !held_.empty(); });
        if (stopPainting_) {
            return;
        }
        // In the order they were handed over, each at its time.
        const auto due = Clock::time_point(std::chrono::microseconds(held_.front().paintAtUs));
        if (Clock::now() < due) {
            holdWake_.wait_until(lock, due, [&] { return stopPainting_; });
            continue;
        }
        Held picture = std::move(held_.front());
        held_.pop_front();
        lock.unlock();
        {
            std::lock_guard paint(paintMutex_);
            // Not a picture of the page that was lost meanwhile.
            if (picture.generation == paintGeneration_) {
                paintedWidth_ = picture.width;
                paintedHeight_ = picture.height;
                paintedFrameTimeNs_ = picture.frameUs * 1000;
                target_->writePixels(picture.pixels.data(), picture.width, picture.height,
                                     std::size_t(picture.width) * 4);
                pixels_.swap(picture.pixels);
                ++frames_;
            }
        }
        lock.lock();
        if (spare_.size() < 4) {
            spare_.push_back(std::move(picture.pixels));
        }
    }
}

void BrowserSource::stopPainter() {
    {
        std::lock_guard lock(queueMutex_);
        stopPainting_ = true;
    }
    queueWake_.notify_all();
    holdWake_.notify_all();
    turns_->stop();
    for (auto& painter : painters_) {
        if (painter.joinable()) {
            painter.join();
        }
    }
}

} // namespace qn::browser
