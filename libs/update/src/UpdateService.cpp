/*
 * Connects the updater with the program's settings, its user and its web routes. The periodic
 * thread or a route asks the Updater for a check; the Updater works on a thread of its own and
 * comes back through onCheckFinished, which updates the settings and calls the save and notify
 * hooks. settingsMutex_ guards settings_, waitMutex_ serves the timed wait, and the hooks run with
 * neither held. stop() is final, because stopping_ is never reset.
 */
#include "qn/update/UpdateService.h"

#include "qn/update/UpdateHttp.h"

#include <qn/web/Log.h>

#include <chrono>

namespace qn::update {

using qn::web::HttpResponse;
using qn::web::Json;

namespace {

// Returns an empty text when the file cannot be opened. The constructor passes that on instead of
// falling back to the built-in certificate, so installs then fail rather than accept a signer
// other than the configured one.
std::string readPemFile(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        qn::logWarn("Update: cannot read the signer certificate {}", path);
        return {};
    }
    std::string text;
    // Reading ends at about 1 MiB, so a path that names a huge file cannot fill the memory.
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && text.size() < 1'048'576) text.append(buffer, n);
    std::fclose(f);
    return text;
}

} // namespace

bool isLocalAddress(const std::string& a) {
    return a.rfind("127.", 0) == 0 || a == "::1" || a.rfind("::ffff:127.", 0) == 0;
}

UpdateService::UpdateService(Options options, UpdateSettings settings, Hooks hooks)
    : UpdateService(std::move(options), std::move(settings), std::move(hooks), Timing{}) {}

UpdateService::UpdateService(Options options, UpdateSettings settings, Hooks hooks, Timing timing,
                             Updater::SetupStarter starter)
    : options_(std::move(options)), hooks_(std::move(hooks)), timing_(std::move(timing)),
      settings_(std::move(settings)) {
    // The updater gets its own copies here, so later changes to settings_ do not reach it; another
    // feed or signer takes effect with a new service.
    Updater::Options u;
    u.productId = options_.productId;
    u.version = options_.version;
    u.feedUrl = settings_.feedUrl.empty() ? builtinFeedUrl() : settings_.feedUrl;
    u.downloadFolder = options_.downloadFolder;
    u.signerCertificatePem =
        settings_.signerCertificate.empty() ? builtinSignerCertificate() : readPemFile(settings_.signerCertificate);
    u.signerName = settings_.signerName.empty() ? builtinSignerName() : settings_.signerName;
    Updater::Callbacks c;
    // These callbacks run on the updater's worker thread and use `this`, which is why the
    // destructor ends that thread before the members go.
    c.stateChanged = [this] {
        if (hooks_.stateChanged) hooks_.stateChanged();
    };
    c.checkFinished = [this](const UpdateState& state, bool interactive) { onCheckFinished(state, interactive); };
    c.quit = [this] {
        if (hooks_.quit) hooks_.quit();
    };
    updater_ = std::make_unique<Updater>(std::move(u), std::move(c), std::move(starter));
}

UpdateService::~UpdateService() {
    stop();
    updater_.reset();
}

std::int64_t UpdateService::now() const {
    if (timing_.nowMs) return timing_.nowMs();
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void UpdateService::start() {
    // A second call while the thread exists does nothing; assigning over a joinable std::thread
    // would end the program.
    if (!updater_ || stopping_ || periodic_.joinable()) return;
    periodic_ = std::thread([this] { periodicLoop(); });
}

void UpdateService::stop() {
    {
        // The flag is set under waitMutex_ so that it cannot slip in between the loop's test of it
        // and its going to sleep. The wake-up would then be lost and the join would last until the
        // wait runs out.
        std::lock_guard lock(waitMutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The loop ends first because it calls into the updater; Updater::stop() then cancels a
    // download and waits for the worker.
    if (periodic_.joinable()) periodic_.join();
    if (updater_) updater_->stop();
}

bool UpdateService::checkNow() { return updater_ && !stopping_ && updater_->check(true); }

bool UpdateService::install() { return updater_ && !stopping_ && updater_->install(); }

UpdateSettings UpdateService::settings() const {
    std::lock_guard lock(settingsMutex_);
    return settings_;
}

void UpdateService::periodicLoop() {
    int waitMs = timing_.firstWaitMs;
    for (;;) {
        {
            std::unique_lock lock(waitMutex_);
            // True means stopping; a plain timeout gives false and goes on to the test below.
            if (wake_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return stopping_.load(); })) return;
        }
        waitMs = timing_.periodMs;
        bool due = false;
        {
            std::lock_guard lock(settingsMutex_);
            // 86'400'000 ms are 24 hours. With the default timing the thread wakes every ten
            // minutes but asks the feed only when a day has passed since the last successful
            // check. A failed check leaves lastCheck old, so the next wake-up tries again.
            due = settings_.checkForUpdates && now() - settings_.lastCheck >= 86'400'000;
        }
        // The result needs no handling: if other work is running, the next round simply tests
        // again.
        if (due) updater_->check(false);
    }
}

void UpdateService::onCheckFinished(const UpdateState& state, bool interactive) {
    bool announce = false;
    {
        std::lock_guard lock(settingsMutex_);
        if (state.phase != UpdatePhase::failed) settings_.lastCheck = state.lastCheck;
        // An automatic check stays silent about the version announced last, a requested one does
        // not: with "2.1" in lastNotifiedVersion the daily check says nothing, but checkNow()
        // notifies again.
        if (state.offer && (interactive || state.offer->version != settings_.lastNotifiedVersion)) {
            settings_.lastNotifiedVersion = state.offer->version;
            announce = true;
        }
    }
    // Called after the lock is released, so that the hook may call settings(); std::mutex is not
    // recursive and would block the thread on itself.
    if (hooks_.save) hooks_.save();
    if (!hooks_.notify) return;
    if (announce) {
        hooks_.notify("Update available", options_.productName + " " + state.offer->version +
                                              " is available (installed: " + options_.version +
                                              "). Click to see what is new and install it.");
    } else if (interactive && state.phase == UpdatePhase::upToDate) {
        hooks_.notify("No update available", options_.productName + " " + options_.version + " is the latest version.");
    } else if (interactive && state.phase == UpdatePhase::failed) {
        hooks_.notify("Update check failed", state.error);
    }
}

Json UpdateService::statusJson() const {
    Json status = Json::object();
    bool automatic = true;
    {
        // Released before state() takes the updater's own mutex, so the two are never held
        // together here and need no locking order.
        std::lock_guard lock(settingsMutex_);
        automatic = settings_.checkForUpdates;
    }
    if (!updater_) {
        status["supported"] = false;
        status["current"] = options_.version;
        status["automatic"] = automatic;
        return status;
    }
    const UpdateState state = updater_->state();
    status["supported"] = true;
    status["current"] = options_.version;
    status["phase"] = phaseName(state.phase);
    if (state.offer) {
        Json offer = Json::object();
        offer["version"] = state.offer->version;
        offer["changelogUrl"] = state.offer->changelogUrl;
        status["offer"] = std::move(offer);
    } else {
        status["offer"] = Json();
    }
    status["received"] = static_cast<std::int64_t>(state.received);
    status["total"] = static_cast<std::int64_t>(state.total);
    status["error"] = state.error;
    status["lastCheck"] = state.lastCheck;
    status["automatic"] = automatic;
    return status;
}

namespace {
constexpr const char* kUnsupported = "updates are not available on this platform";
}

HttpResponse UpdateService::handleCheck() {
    if (!updater_) return HttpResponse::error(501, kUnsupported);
    // check() only starts the worker, hence the 202 below; the outcome shows up later in
    // statusJson() and the hooks.
    if (stopping_ || !updater_->check(true)) return HttpResponse::error(409, "an update check or download is running");
    return HttpResponse::json(Json{{"started", true}}, 202);
}

HttpResponse UpdateService::handleChangelog() {
    if (!updater_) return HttpResponse::error(501, kUnsupported);
    // A copy, so the reference to its URL stays valid even if a check replaces the offer during
    // the download.
    const UpdateState state = updater_->state();
    if (!state.offer || state.offer->changelogUrl.empty()) return HttpResponse::error(404, "no change log");
    const std::string& url = state.offer->changelogUrl;
    // The address comes from the feed, so other schemes, such as "file:", are refused before
    // httpGet gets them.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
        return HttpResponse::error(400, "invalid change log URL");
    std::string error;
    const auto text = httpGet(url, &error);
    if (!text) return HttpResponse::error(502, "change log: " + error);
    HttpResponse answer;
    // Sent as plain text whatever the source declared, so that a browser shows markup in it as
    // text.
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = *text;
    return answer;
}

HttpResponse UpdateService::handleInstall(const qn::web::HttpRequest& request) {
    // Tested first, so a caller from elsewhere gets 403 whatever state the updater is in.
    if (!isLocalAddress(request.remoteAddress)) return HttpResponse::error(403, "only from a browser on this computer");
    if (!updater_) return HttpResponse::error(501, kUnsupported);
    if (stopping_ || !updater_->install())
        return HttpResponse::error(409, "no update to install, or one is being downloaded");
    return HttpResponse::json(Json{{"started", true}}, 202);
}

HttpResponse UpdateService::handlePatch(const qn::web::HttpRequest& request) {
    std::string parseError;
    const auto body = request.jsonBody(&parseError);
    if (!body) return HttpResponse::error(400, "invalid JSON: " + parseError);
    if (!body->isObject()) return HttpResponse::error(400, "invalid JSON: ");
    // Without "automatic" nothing changes and the answer is just the current status. A value of
    // another type is rejected before anything is stored.
    if (body->has("automatic")) {
        const Json& automatic = body->get("automatic");
        if (!automatic.isBool()) return HttpResponse::error(400, "automatic must be true or false");
        const bool on = automatic.asBool(true);
        {
            std::lock_guard lock(settingsMutex_);
            settings_.checkForUpdates = on;
        }
        qn::logInfo("Automatic update checks {}", on ? "on" : "off");
        if (hooks_.save) hooks_.save();
        if (hooks_.stateChanged) hooks_.stateChanged();
    }
    return HttpResponse::json(statusJson(), 200);
}

// The handlers keep `this`, so the server must no longer call them once the service is destroyed.
void UpdateService::registerRoutes(qn::web::HttpServer& server) {
    server.route("POST", "/api/update/check", [this](const qn::web::HttpRequest&) { return handleCheck(); });
    server.route("GET", "/api/update/changelog", [this](const qn::web::HttpRequest&) { return handleChangelog(); });
    server.route("POST", "/api/update/install",
                 [this](const qn::web::HttpRequest& request) { return handleInstall(request); });
    server.route("PATCH", "/api/update", [this](const qn::web::HttpRequest& request) { return handlePatch(request); });
}

} // namespace qn::update
