#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qn/channel/LumoraLog.h"
#include "qn/web/Json.h"
#include "qn/web/LineServer.h"

namespace qn::channel {

class DataSources;

// The host side of the layout runtime: the TCP server for the maker's client
// programs (one JSON packet per line) and the bridge to the channel's pages.
class LumoraServer {
public:
    enum class Page { layout = 0, preview = 1, snapshot = 2 };

    struct Settings {
        std::string bindAddress = "0.0.0.0";
        std::uint16_t port = 6610;
        int snapshotWidth = 960;
        bool logPackets = false;
        std::function<void(const std::string& kind, const std::string& json)> onPageMedia;
        std::function<void()> picturesChanged;
        bool enabled = true;
        std::shared_ptr<DataSources> dataSources;
    };

    // An empty executeJavaScript means the page does not exist. The hooks only
    // post work to the browser; none of them may wait for the page.
    struct PageHooks {
        std::function<void(const std::string& script)> executeJavaScript;
        std::function<std::vector<std::uint8_t>(int width)> jpeg;
        std::function<bool(int milliseconds)> renderFrames;
    };

    LumoraServer(std::string channelId, std::shared_ptr<LumoraLog> log);
    ~LumoraServer();
    LumoraServer(const LumoraServer&) = delete;
    LumoraServer& operator=(const LumoraServer&) = delete;

    bool start(const Settings& settings, PageHooks layout, PageHooks preview, PageHooks snapshot,
               std::string* error);
    void stop();
    bool running() const;
    std::uint16_t port() const;

    std::string clientsJson() const;
    void log(std::string_view level, std::string_view message);
    const std::shared_ptr<LumoraLog>& logRing() const { return log_; }

    // Page side.
    bool onConsoleMessage(Page page, std::string_view message);
    void pageLoading(Page page);
    // The operator reloads every page to start clean. They count as loading
    // from now on, so what is sent meanwhile waits for the new documents; the
    // packets still waiting go with the old ones. Once ready, the pages hear
    // that the layouts they had are gone instead of getting them back.
    void startClean();
    // The page is gone for good (its engine stays down). The layout page's
    // clients hear that none of its layouts is shown any more.
    void pageGone(Page page, const std::string& why);
    bool isPageReady(Page page) const;
    bool isPageDown(Page page) const;
    void deliver(int clientId, std::string_view packet);
    void injectPacket(std::string_view packet);
    void executeInPages(const std::string& script);
    // Empty when the page is not ready, does not answer in time, or the server
    // stopped while waiting.
    std::optional<std::string> askPage(std::string_view question, const qn::web::Json& argument, int timeoutMs,
                                       Page page = Page::layout);
    std::string layoutsJson() const;
    std::string graphicsJson() const;
    // The graphics that did not come back after the layout page was last
    // lost, as a JSON list of {graphicInstanceId, graphicId, layer, reason}.
    std::string graphicsLostJson() const;
    std::string masksJson() const;
    std::string timingJson() const;

    struct State;

private:
    std::shared_ptr<State> current() const;

    const std::string channelId_;
    const std::shared_ptr<LumoraLog> log_;
    std::shared_ptr<int> nextClientId_;
    mutable std::mutex stateMutex_;
    std::shared_ptr<State> state_; // one per start; threads that outlive stop keep theirs
    qn::web::LineServer lines_;
    std::thread snapshot_;
    std::thread turns_;
};

} // namespace qn::channel
