/*
 * Runs checks and installs on a background thread, one at a time. check() and install() hand their
 * work to startWorker; runCheck fetches and parses the feed and stores the offer, and runInstall
 * downloads that offer's setup, verifies signature and signer, starts it and asks the program to
 * quit. Progress and results pass through state_, guarded by mutex_, and the callbacks run on the
 * worker with that mutex released, so they may call state(). An install needs an offer from an
 * earlier check.
 */
#include "qn/update/Updater.h"

#include "qn/update/UpdateHttp.h"

#include <qn/web/Log.h>

#include <fmt/format.h>

#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

namespace qn::update {

namespace fs = std::filesystem;

namespace {

std::int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The folder is this user's alone: made 0700, refused when it is a link,
// not a folder, or another user's.
bool prepareDownloadFolder(const fs::path& folder, std::string* error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    struct stat st {};
    // lstat does not follow a link, so a link in place of the folder fails S_ISDIR. This test also
    // catches a failed create_directories, whose error code is therefore not read.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = "cannot write " + folder.string();
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *error = "the folder " + folder.string() + " belongs to another user";
        return false;
    }
    // 077 masks the rights of group and others: 0755 leaves 055 and is narrowed, 0700 leaves 0.
    if ((st.st_mode & 077) != 0) ::chmod(folder.c_str(), 0700);
    return true;
}

// The changing number makes the request a new address for caches: "a.exe" gets "?1700000000000"
// appended, "a.exe?x=1" gets "&1700000000000".
std::string withTimeQuery(const std::string& url) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + std::to_string(nowMs());
}

} // namespace

Updater::Updater(Options options, Callbacks callbacks, SetupStarter starter)
    : callbacks_(std::move(callbacks)), options_(std::move(options)), starter_(std::move(starter)) {}

Updater::~Updater() { stop(); }

void Updater::stop() {
    // Set before the lock, so that a running download sees it and ends while this thread waits; a
    // feed request is waited for. The flag is never reset. Callbacks must not call stop(), because
    // the worker would then join itself.
    cancel_ = true;
    std::lock_guard lock(workerMutex_);
    if (worker_.joinable()) worker_.join();
}

UpdateState Updater::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Updater::changed() {
    if (callbacks_.stateChanged) callbacks_.stateChanged();
}

bool Updater::startWorker(std::function<void()> work) {
    if (cancel_) return false;
    // exchange tests and claims in one step, so of two simultaneous callers only one goes on.
    if (busy_.exchange(true)) return false;
    std::lock_guard lock(workerMutex_);
    // stop() may have run between the first test and the lock; without this second test a worker
    // could start after it.
    if (cancel_) {
        busy_ = false;
        return false;
    }
    // The former worker has cleared busy_ but must still be joined, since assigning to a joinable
    // std::thread calls std::terminate.
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, work = std::move(work)] {
        work();
        busy_ = false;
    });
    return true;
}

bool Updater::check(bool interactive) {
    return startWorker([this, interactive] { runCheck(interactive); });
}

bool Updater::install() {
    {
        std::lock_guard lock(mutex_);
        if (!state_.offer) return false;
    }
    return startWorker([this] { runInstall(); });
}

void Updater::runCheck(bool interactive) {
    {
        std::lock_guard lock(mutex_);
        state_.phase = UpdatePhase::checking;
        state_.error.clear();
    }
    changed();

    std::string error;
    std::optional<UpdateOffer> offer;
    if (const auto feed = httpGet(options_.feedUrl, &error))
        offer = parseUpdateFeed(*feed, options_.productId, options_.version, &error);

    {
        std::lock_guard lock(mutex_);
        state_.lastCheck = nowMs();
        // A failed check also drops an earlier offer, so install() refuses until a later check
        // finds one.
        state_.offer = offer;
        if (!error.empty()) {
            state_.phase = UpdatePhase::failed;
            state_.error = "update check: " + error;
        } else {
            state_.phase = offer ? UpdatePhase::available : UpdatePhase::upToDate;
        }
    }
    changed();

    if (!error.empty())
        qn::logWarn("Update check failed: {}", error);
    else if (offer)
        qn::logInfo("Update available: {} {} ({})", options_.productId, offer->version, offer->url);
    else
        qn::logInfo("Update check: {} {} is up to date", options_.productId, options_.version);

    // busy_ is still set here, so a check() or install() called from this callback returns false.
    if (callbacks_.checkFinished) callbacks_.checkFinished(state(), interactive);
}

// Leaves the offer in place, so install() can be tried again. It locks mutex_ itself and must be
// called without it.
void Updater::failInstall(const std::string& text) {
    qn::logWarn("Update: {}", text);
    {
        std::lock_guard lock(mutex_);
        state_.phase = UpdatePhase::failed;
        state_.error = text;
    }
    changed();
}

void Updater::runInstall() {
    UpdateOffer offer;
    {
        std::lock_guard lock(mutex_);
        // install() saw an offer, but a check that ended before this worker was claimed may have
        // removed it.
        if (!state_.offer) return;
        offer = *state_.offer;
        state_.phase = UpdatePhase::downloading;
        state_.received = 0;
        state_.total = 0;
        state_.error.clear();
    }
    changed();

    std::string folderError;
    if (!prepareDownloadFolder(options_.downloadFolder, &folderError))
        return failInstall("download failed: " + folderError);
    const fs::path target = options_.downloadFolder / setupFileName(offer);
    fs::path signature = target;
    signature += ".p7s";
    qn::logInfo("Update: downloading {} to {}", offer.url, target.string());

    using Clock = std::chrono::steady_clock;
    auto lastReport = Clock::now();
    const auto progress = [&](std::uint64_t received, std::uint64_t total) {
        bool report = false;
        {
            std::lock_guard lock(mutex_);
            state_.received = received;
            state_.total = total;
            const auto now = Clock::now();
            // state_ is updated on every call, but stateChanged runs only when more than 250 ms
            // have passed or the announced size is reached.
            if (now - lastReport > std::chrono::milliseconds(250) || received == total) {
                lastReport = now;
                report = true;
            }
        }
        if (report) changed();
        // False makes downloadFile give up, which is how stop() ends a long download.
        return !cancel_.load();
    };
    std::string error;
    if (!downloadFile(withTimeQuery(offer.url), target, progress, &error))
        return failInstall("download failed: " + error);

    std::error_code ec;
    const auto discard = [&] {
        fs::remove(target, ec);
        fs::remove(signature, ec);
    };
    {
        std::lock_guard lock(mutex_);
        state_.phase = UpdatePhase::verifying;
    }
    changed();
    // A missing signature leaves no file: the check then says "no signature".
    std::string signatureError;
    downloadFile(withTimeQuery(signatureUrl(offer.url)), signature, {}, &signatureError);

    std::string signer;
    if (!verifySignature(target, options_.signerCertificatePem, &signer, &error)) {
        discard();
        return failInstall("the downloaded setup is not correctly signed (" + error + "), it was not started");
    }
    // The pinned name exactly: a certificate whose name merely contains it
    // is another signer.
    if (signer != options_.signerName) {
        discard();
        return failInstall("the downloaded setup is signed by \"" + signer + "\", not Varnel - it was not started");
    }
    qn::logInfo("Update: setup signed by {}", signer);
    // The last look at the flag: a stop() that comes later waits until the start attempt is over.
    if (cancel_) return;

    {
        std::lock_guard lock(mutex_);
        state_.phase = UpdatePhase::starting;
    }
    changed();
    bool cancelled = false;
    const bool started = starter_ ? starter_(target, setupArguments(), &cancelled, &error)
                                  : startSetup(target, setupArguments(), &cancelled, &error);
    if (!started) {
        if (cancelled) return failInstall("the installation was cancelled (administrator rights not granted)");
        return failInstall("the setup did not start: " + error);
    }
    qn::logInfo("Update: setup {} started, quitting", offer.version);
    if (callbacks_.quit) callbacks_.quit();
}

} // namespace qn::update
