#pragma once

#include <functional>
#include <string>

namespace lumoranative::cefhost {

class AppEngine;

// A window of the control window's engine for one page of the program's own
// web applications (designer, rundown). UI thread only.
class PageWindow {
public:
    PageWindow(AppEngine& engine, std::string url, std::function<void()> onClosed);

    void show();
    void navigate(const std::string& url);
    void close();

    // The engine's page for this window has come (attached) or gone.
    void attached(const std::string& targetId, const std::string& sessionId);
    void destroyed();

    const std::string& url() const { return url_; }
    const std::string& targetId() const { return targetId_; }
    bool closed() const { return closed_; }
    bool launched() const { return launched_; }

private:
    AppEngine& engine_;
    std::string url_;
    std::function<void()> onClosed_;
    std::string targetId_;
    std::string sessionId_;
    bool launched_ = false; // the engine was asked for the window
    bool closed_ = false;   // a closed page window is never shown again
};

} // namespace lumoranative::cefhost
