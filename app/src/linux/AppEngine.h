#pragma once

#include "EngineWindows.h"

#include <qn/browser/DevToolsPipe.h>
#include <qn/web/Json.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumoranative::cefhost {

class ControlWindow;

// The desktop windows' engine process: Debian's chromium in app mode on the
// control window's profile, spoken to over its DevTools pipe. Its events and
// answers reach the UI thread as posted tasks, and only while the control
// window still exists.
class AppEngine {
public:
    using Json = qn::web::Json;
    using ResultFn = std::function<void(const Json& answer)>;

    AppEngine(std::weak_ptr<ControlWindow> owner, std::string program, std::filesystem::path profile,
              std::vector<std::string> switches, std::string logPath);
    ~AppEngine();

    bool running() const { return pipe_ != nullptr; }
    pid_t pid() const;
    // Starts the engine with these windows' switches (--app=..., bounds).
    bool start(const std::vector<std::string>& windowSwitches, std::string* error);
    // A second start on the profile, which hands the address to the running
    // engine and ends.
    void handOver(const std::string& appUrl);
    void call(const std::string& method, Json params, const std::string& sessionId = {}, ResultFn onResult = {});
    void closeBrowser(int graceMs);
    // Runs fn on the UI thread after the delay, while the control window
    // (and so this engine) still exists.
    void postDelayed(std::function<void()> fn, int delayMs);
    // After the engine's end: a later start makes a new one.
    void forget() { pipe_.reset(); }

    EngineWindows& windows() { return windows_; }

private:
    void prepareProfile();
    std::vector<std::string> baseSwitches() const;

    std::weak_ptr<ControlWindow> owner_;
    std::string program_;
    std::filesystem::path profile_;
    std::vector<std::string> switches_;
    std::string logPath_;
    std::unique_ptr<qn::browser::DevToolsPipe> pipe_;
    unsigned generation_ = 0; // events of an engine that has ended are dropped
    EngineWindows windows_;
};

} // namespace lumoranative::cefhost
