#include "qn/browser/Engine.h"

#include <algorithm>
#include <mutex>
#include <system_error>

namespace qn::browser {
namespace {

std::mutex optionsMutex;
EngineOptions currentOptions;

bool hasSwitch(const std::vector<std::string>& switches, const std::string& name) {
    const std::string bare = "--" + name;
    return std::any_of(switches.begin(), switches.end(), [&](const std::string& s) {
        return s == bare || s.rfind(bare + "=", 0) == 0;
    });
}

} // namespace

void setEngineOptions(EngineOptions options) {
    std::lock_guard lock(optionsMutex);
    currentOptions = std::move(options);
}

EngineOptions engineOptions() {
    std::lock_guard lock(optionsMutex);
    return currentOptions;
}

std::filesystem::path helperPath(const EngineOptions& options) {
    if (!options.helper.empty()) {
        return options.helper;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return "LumoraNativeHelper";
    }
    return self.parent_path() / "LumoraNativeHelper";
}

std::vector<std::string> engineSwitches(const EngineOptions& options, bool runningAsRoot) {
    const auto& extra = options.extraSwitches;
    const bool sitePerProcess = hasSwitch(extra, "site-per-process");
    std::vector<std::string> s;
    // Pages render for broadcast: never throttled, media without a gesture,
    // every frame through the whole compositor.
    s.push_back("--disable-background-timer-throttling");
    s.push_back("--disable-renderer-backgrounding");
    s.push_back("--disable-backgrounding-occluded-windows");
    s.push_back("--autoplay-policy=no-user-gesture-required");
    s.push_back("--allow-file-access-from-files");
    s.push_back("--run-all-compositor-stages-before-draw");
    s.push_back("--disable-checker-imaging");
    if (!sitePerProcess) {
        s.push_back("--disable-site-isolation-trials");
    }
    s.push_back(sitePerProcess ? "--disable-features=CompositeClipPathAnimation"
                               : "--disable-features=CompositeClipPathAnimation,IsolateOrigins,site-per-process,"
                                 "OriginKeyedProcessesByDefault");
    s.push_back("--no-first-run");
    s.push_back("--no-default-browser-check");
    s.push_back("--disable-component-update");
    s.push_back("--hide-crash-restore-bubble");
    s.push_back("--disable-session-crashed-bubble");
    s.push_back("--password-store=basic");
    if (options.gpu) {
        s.push_back("--ignore-gpu-blocklist");
        s.push_back("--enable-gpu-rasterization");
    } else {
        s.push_back("--disable-gpu");
        s.push_back("--disable-gpu-compositing");
        if (!hasSwitch(extra, "force-prefers-no-reduced-motion")) {
            s.push_back("--force-prefers-reduced-motion");
        }
    }
    // Popups are refused; the page's request is still reported for the log.
    s.push_back("--block-new-web-contents");
    // The engine's sandbox refuses to run as root.
    if (runningAsRoot) {
        s.push_back("--no-sandbox");
    }
    for (const auto& e : extra) {
        // The engine refuses begin-frame control beside it and every page
        // would fail; its isolation choice above still follows the user.
        if (e == "--site-per-process") {
            continue;
        }
        if (std::find(s.begin(), s.end(), e) == s.end()) {
            s.push_back(e);
        }
    }
    return s;
}

} // namespace qn::browser
