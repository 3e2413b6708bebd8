#pragma once

#include "lumoranative/AppConfig.h"
#include "lumoranative/WindowRules.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace lumoranative::cefhost {

class AppEngine;
class PageWindow;

// The program's desktop window: the control UI in the system's browser
// engine in app mode, on a profile of its own. Its close button only hides
// it (the engine's window goes, the program keeps running); `close` at the
// quit closes it and its page windows for good. UI thread only.
class ControlWindow : public std::enable_shared_from_this<ControlWindow> {
public:
    struct Engine {
        std::string program = "/usr/bin/chromium";
        std::filesystem::path profile;     // the engine's user data folder
        std::vector<std::string> switches; // added to every start
        std::string logPath;               // the engine's output; empty: none
    };

    ControlWindow(std::string url, ControlWindowConfig placement, std::function<void()> onHidden,
                  std::function<void(const ControlWindowConfig&)> onPlacementChanged, Engine engine);
    ~ControlWindow();
    ControlWindow(const ControlWindow&) = delete;
    ControlWindow& operator=(const ControlWindow&) = delete;

    void setViewCallbacks(std::function<void(void*)> onWindowHandle, std::function<void(bool)> onVisible,
                          std::function<void()> onDestroyed);
    // The paths of the files of a drop on the page, in the engine's order;
    // onDropResolving(true) when files are dragged in (their paths follow
    // the drop), false when a drop brought no path.
    std::function<void(std::vector<std::filesystem::path>)> onFilesDropped;
    std::function<void(bool)> onDropResolving;
    // Where a pop-up for the default browser goes (unset: xdg-open).
    std::function<void(const std::string&)> openInShell;

    void show();
    void close();

    // Where the page's viewport lies in the X window, in device pixels
    // (below an info bar of the engine): answered later on the UI thread,
    // not at all without the page and its window.
    void measureViewport(std::function<void(int x, int y)> answer);

    // What the window shows now.
    bool isOpen() const;
    std::uint32_t xWindow() const;
    const ControlWindowConfig& placement() const { return placement_; }
    std::vector<std::string> pagePaths() const;
    std::shared_ptr<PageWindow> pageWindow(const std::string& path) const;

private:
    friend class AppEngine;
    friend struct ControlWindowProbe; // tests: input through the engine
    void openPopup(const std::string& url);
    void targetAttached(const std::string& targetId, const std::string& sessionId, const std::string& url,
                        const std::string& openerId, bool waiting);
    void targetGone(const std::string& targetId);
    void engineEnded();
    void popupRequest(const std::string& sessionId, const std::string& requestId, const std::string& url);
    void controlAttached(const std::string& targetId, const std::string& sessionId);
    void watchDrops(const std::string& sessionId);
    void bindingCalled(const std::string& sessionId, const std::string& name, const std::string& payload,
                       std::int64_t contextId);
    void resolveDrop(std::int64_t contextId, std::int64_t dropId, std::size_t count);
    void lookForWindow(int triesLeft, std::uint32_t generation);
    void windowConfigured(std::uint32_t window);
    void queryState();
    void storePlacement();
    void controlGone();
    ScreenRect initialBounds() const;
    void count(const std::string& targetId);
    void uncount(const std::string& targetId);

    std::string url_;
    ControlWindowConfig placement_;
    std::function<void()> onHidden_;
    std::function<void(const ControlWindowConfig&)> onPlacementChanged_;
    std::function<void(void*)> onWindowHandle_;
    std::function<void(bool)> onVisible_;
    std::function<void()> onDestroyed_;
    Engine engineConfig_;
    std::unique_ptr<AppEngine> engine_;
    std::set<std::string> counted_; // targets counted as open browsers

    std::string controlTarget_;
    std::string controlSession_;
    unsigned dropGeneration_ = 0; // a newer drop replaces one still being resolved
    std::uint32_t windowId_ = 0; // the engine's id of the control window
    std::uint32_t xWindow_ = 0;
    std::uint32_t shownGeneration_ = 0;
    bool launching_ = false;
    bool ending_ = false;        // the engine ends with its last window
    bool showAfterEnd_ = false;
    WindowState lastState_;
    bool haveState_ = false;

    struct Popup {
        std::string targetId;
        bool decided = false;
    };
    std::map<std::string, Popup> pendingPopups_; // by session

    std::map<std::string, std::shared_ptr<PageWindow>> popups;
    bool closing = false;
    int placementGeneration = 0;
};

} // namespace lumoranative::cefhost
