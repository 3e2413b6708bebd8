#pragma once

#include "qn/browser/AudioSink.h"
#include "qn/browser/PaintTarget.h"
#include "qn/web/Json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qn::browser {

class DevToolsPipe;
class FrameLedger;
class PaintTurns;
class PictureHold;
class PageAudio;
class IntegrityBackoff;
class EngineRestarts;

// One web page rendered off screen at a fixed size, its pictures put into a
// paint target and its sound into an audio sink. One engine process per page.
//
// Each begin frame's picture comes from the engine's screencast, matched to
// the frame by its time stamp; where the screencast stays silent while the
// page changes, from a screenshot taken with each begin frame instead
// (EngineOptions::pictures chooses screenshots from the start).
//
// Owned by shared pointer. Public operations may be called on any thread:
// they post to the UI thread (UiThread.h) and return at once; only status()
// and paintStats() answer on the calling thread.
class BrowserSource : public std::enable_shared_from_this<BrowserSource> {
public:
    struct Settings {
        std::string id;
        int width = 1920;
        int height = 1080;
        int frameRate = 50; // clamped to 1..60
        bool transparent = true;
        bool sharedTexture = false; // no shared textures here: always "software"
        bool externalBeginFrame = true;
        bool audio = false;
        std::string css;
        // Run in the page's own world at the start of every document of the
        // page, its frames' too, before their scripts; empty: none.
        std::string startScript;
        // Offered each console message of the page's main frame first; true
        // when consumed.
        std::function<bool(const std::string&)> onConsoleMessage;
        // The main frame starts loading; also when the page is gone with its
        // renderer or engine, since it loads again after that.
        std::function<void()> onLoadStart;
        // The page is gone for good: its engine ended too often to be started
        // again. Says why, in words for a log line.
        std::function<void(const std::string& why)> onGone;
    };

    struct Status {
        bool alive = false;
        bool loading = false;
        std::string url;
        std::string title;
        std::string error;
        int crashes = 0;
        int restarts = 0; // new engine processes after the engine ended
    };

    // Where the time of each picture goes, added up since creation.
    struct PaintStats {
        std::int64_t beginFrames = 0;   // sent to the engine
        std::int64_t skipped = 0;       // not sent: the previous one was still open
                                        // and a newer tick came before it was answered
        std::int64_t answered = 0;      // begin frames the engine has answered
        std::int64_t repeated = 0;      // sent when no new picture had come since the
                                        // one before: that tick repeats the last picture
        std::int64_t pictures = 0;      // pictures received for a begin frame
        std::int64_t fromScreencast = 0; // of those, from the engine's screencast
        std::int64_t frames = 0;        // pictures painted
        std::int64_t dropped = 0;       // pictures replaced by a newer one before painting
        std::int64_t protocolNs = 0;    // begin frame sent until its answer was read
        std::int64_t decodeNs = 0;      // base64, PNG, the screencast's colour kept within alpha
        std::int64_t premultiplyNs = 0; // screenshots only: the screencast's come premultiplied
        // The frame time (steady clock) of the begin frame whose picture was
        // painted last; set before the paint target gets it.
        std::int64_t paintedFrameTimeNs = 0;
        // Ticks a picture is held after its own before it is painted, so
        // that each is shown for one tick (channel-clocked pages).
        std::int64_t holdTicks = 0;
    };

    BrowserSource(Settings settings, std::shared_ptr<PaintTarget> target, std::shared_ptr<AudioSink> audioSink);
    ~BrowserSource();
    BrowserSource(const BrowserSource&) = delete;
    BrowserSource& operator=(const BrowserSource&) = delete;

    void create(std::string url);
    void navigate(std::string url);
    void reload(bool clearCacheFirst);
    void executeJavaScript(std::string script);
    void setCss(std::string css);
    // One picture, at the time the caller's clock gives (the steady clock,
    // as the engine's own time base); without an argument, now.
    void sendBeginFrame();
    void sendBeginFrame(std::chrono::steady_clock::time_point frameTime);
    // Hands the last picture to the paint target again, whole.
    void invalidate();
    void close();

    Status status() const;
    PaintStats paintStats() const;
    const Settings& settings() const { return settings_; }

private:
    using Json = qn::web::Json;

    // UI thread: the operations.
    void doCreate(const std::string& url);
    void launchEngine();
    void createStep(int step);
    void afterCreated();
    void createFailed(const std::string& why);
    void doClose();
    void doBeginFrame(std::chrono::steady_clock::time_point frameTime);
    // The tick that came while the last begin frame was open, once it is
    // answered.
    void sendWaitingBeginFrame();
    void scheduleSelfPaced();
    // (Re)starts the engine's screencast for this page and takes pictures
    // from it: after the page is set up, after a crash reload, and whenever a
    // new engine has set the page up again.
    void startScreencast();
    // Before the page closes.
    void stopScreencast();
    // The screencast stayed silent: a screenshot with every begin frame.
    void useScreenshots();
    void checkScreencastSilence();
    void applyCss();
    void clearCache();
    void reloadPage(bool ignoreCache);
    int callPage(const char* method, Json params);
    void callUi(const char* method, Json params, const std::string& session,
                std::function<void(const Json& message)> onAnswer);

    // UI thread: what the engine reports (BrowserEvents.cpp).
    void handleEvent(const Json& message);
    void onFrameNavigated(const Json& frame);
    void onLoadEnd(int httpStatus);
    void onLoadError(const std::string& errorText, const std::string& failedUrl);
    void onConsole(const Json& params);
    void onLogEntry(const Json& entry);
    void onException(const Json& details, const std::string& fallbackSource = {});
    void releaseConsoleEntries();
    void consoleMessage(const std::string& text, bool error, const std::string& source, std::int64_t line,
                        bool mainFrame);
    void onRendererTerminated(const std::string& status, std::int64_t code);
    void onEngineExit(int waitStatus);
    // A new engine after the engine ended on its own (EngineRestart.cpp).
    void engineEnded(bool wasReady, int code);
    void restartEngine();
    // Nothing of a lost page stays on air until the page paints again
    // (blankPicture), or ever again (clearPicture, the painter ends).
    void blankPicture();
    void clearPicture();
    void onDevToolsResult(int id, bool success);
    void startAudio();
    void pageAudioBack();

    // Reader thread: the begin frame's answer and the screencast's pictures,
    // handed to the painter.
    void paintAnswer(Json& message, std::int64_t frameUs, std::chrono::steady_clock::time_point sentAt);
    void onScreencastFrame(Json& message);
    void queuePicture(Json& data, std::int64_t frameUs, bool premultiplied); // under queueMutex_
    void queueData(Json& data, std::int64_t frameUs, bool premultiplied);    // under queueMutex_
    // Painter threads: each decodes a picture and paints it in its turn, so
    // the next begin frame need not wait for the last picture's decoding,
    // and a picture that takes longer to decode than a tick costs none.
    void paintLoop();
    void stopPainter();
    // A decoded picture, in its painting turn, goes to the paint thread with
    // the time to paint it (PictureHold); `pixels` gets a spare buffer.
    void handOver(std::int64_t frameUs, int width, int height, std::uint64_t generation,
                  std::vector<std::uint8_t>& pixels);
    // The paint thread: writes each handed-over picture to the target at its time.
    void paintHeldLoop();
    void setStatus(const std::function<void(Status&)>& change);

    // A 1080p picture takes about as long to decode as a tick lasts: two
    // decode side by side.
    static constexpr int pictureDecoders = 2;

    Settings settings_;
    std::shared_ptr<PaintTarget> target_;
    std::shared_ptr<AudioSink> audioSink_;
    int frameRate_;
    std::atomic<int> audioChannels_{2};

    // UI thread only.
    std::unique_ptr<DevToolsPipe> pipe_;
    std::unique_ptr<PageAudio> audio_;
    std::string startUrl_;
    std::string targetId_;
    std::string sessionId_;
    bool ready_ = false;   // the page exists and its events are on
    bool counted_ = false; // counted as an open browser
    bool closing_ = false;
    bool created_ = false;
    std::string css_;
    int pendingDevToolsId_ = 0;
    std::unique_ptr<IntegrityBackoff> integrity_;
    std::unique_ptr<EngineRestarts> restarts_;
    bool restarting_ = false; // the engine is a restart that has not come up yet
    int mainContextId_ = 0;
    int titleContextId_ = 0;
    std::vector<int> pageContextIds_; // the page's own world in each frame
    std::string mainRequestId_;
    std::string mainRequestUrl_;
    int mainHttpStatus_ = 0;
    bool errorPage_ = false;
    bool consoleReleasePending_ = false;
    std::filesystem::path profile_;
    bool temporaryProfile_ = false;
    std::chrono::steady_clock::time_point nextSelfPaced_{};
    std::int64_t lastFrameUs_ = 0;
    std::optional<std::chrono::steady_clock::time_point> waitingFrame_;
    bool usingScreencast_ = false; // else a screenshot with each begin frame
    bool screencastOn_ = false;    // the engine was asked for it
    bool screenshotsLogged_ = false;
    const std::int64_t intervalUs_;

    std::vector<std::thread> painters_;
    std::unique_ptr<PaintTurns> turns_;
    // The painter whose turn it is, only: how long to hold its picture.
    std::unique_ptr<PictureHold> hold_;
    struct Held {
        std::int64_t frameUs = 0;
        std::int64_t paintAtUs = 0;
        int width = 0;
        int height = 0;
        std::uint64_t generation = 0;
        std::vector<std::uint8_t> pixels;
    };
    // Under queueMutex_: decoded pictures waiting for their time, oldest
    // first, and buffers to decode into again.
    std::deque<Held> held_;
    std::vector<std::vector<std::uint8_t>> spare_;
    std::condition_variable holdWake_;
    std::mutex queueMutex_; // the ledger and the queue
    std::unique_ptr<FrameLedger> ledger_;
    std::condition_variable queueWake_;
    Json queued_; // the newest picture's base64 text, not yet painted
    std::int64_t queuedFrameUs_ = 0;
    bool queuedPremultiplied_ = false;
    bool hasQueued_ = false;
    bool stopPainting_ = false;
    // Goes up when the picture is blanked: what was on its way is not painted.
    std::atomic<std::uint64_t> paintGeneration_{0};
    std::atomic<bool> unmatchedLogged_{false};

    // Painter threads and invalidate (UI thread), under paintMutex_: the
    // picture painted last.
    std::mutex paintMutex_;
    std::vector<std::uint8_t> pixels_;
    int paintedWidth_ = 0;
    int paintedHeight_ = 0;
    std::atomic<bool> frameInFlight_{false};

    std::atomic<std::int64_t> beginFrames_{0}, skipped_{0}, answered_{0}, repeated_{0}, pictures_{0}, fromScreencast_{0},
        frames_{0}, dropped_{0}, protocolNs_{0}, decodeNs_{0}, premultiplyNs_{0}, paintedFrameTimeNs_{0},
        holdTicks_{0};

    mutable std::mutex statusMutex_;
    Status status_;
};

} // namespace qn::browser
