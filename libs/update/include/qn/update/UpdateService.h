#pragma once

#include "qn/update/UpdateSettings.h"
#include "qn/update/Updater.h"

#include <qn/web/HttpServer.h>
#include <qn/web/Json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qn::update {

// Checks the maker's feed now and then, announces new versions, and offers
// the update routes of the control server.
class UpdateService {
public:
    struct Options {
        std::string productId;
        std::string productName;
        std::string version;
        std::filesystem::path downloadFolder;
    };
    struct Hooks {
        std::function<void(const std::string& title, const std::string& text)> notify;
        std::function<void()> save;
        std::function<void()> stateChanged;
        std::function<void()> quit;
    };
    // The periodic rule's clock and waits; tests drive them.
    struct Timing {
        int firstWaitMs = 30'000;
        int periodMs = 600'000;
        std::function<std::int64_t()> nowMs; // unset: the system clock
    };

    UpdateService(Options options, UpdateSettings settings, Hooks hooks);
    UpdateService(Options options, UpdateSettings settings, Hooks hooks, Timing timing,
                  Updater::SetupStarter starter = {});
    ~UpdateService();
    UpdateService(const UpdateService&) = delete;
    UpdateService& operator=(const UpdateService&) = delete;

    void registerRoutes(qn::web::HttpServer& server);
    void start();
    void stop();
    bool checkNow();
    bool install();
    UpdateSettings settings() const;
    qn::web::Json statusJson() const;

    // The handlers behind the routes.
    qn::web::HttpResponse handleCheck();
    qn::web::HttpResponse handleChangelog();
    qn::web::HttpResponse handleInstall(const qn::web::HttpRequest& request);
    qn::web::HttpResponse handlePatch(const qn::web::HttpRequest& request);

private:
    void onCheckFinished(const UpdateState& state, bool interactive);
    void periodicLoop();
    std::int64_t now() const;

    Options options_;
    Hooks hooks_;
    Timing timing_;
    mutable std::mutex settingsMutex_;
    UpdateSettings settings_;
    std::unique_ptr<Updater> updater_;
    std::atomic<bool> stopping_{false};
    std::thread periodic_;
    std::mutex waitMutex_;
    std::condition_variable wake_;
};

// Only a caller on this computer may start an install.
bool isLocalAddress(const std::string& remoteAddress);

} // namespace qn::update
