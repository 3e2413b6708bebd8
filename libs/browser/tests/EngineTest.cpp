#include "qn/browser/Engine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qn::browser {
namespace {

bool has(const std::vector<std::string>& s, const std::string& v) { return std::find(s.begin(), s.end(), v) != s.end(); }

const std::vector<std::string> tableSwitches = {
    "--disable-background-timer-throttling",
    "--disable-renderer-backgrounding",
    "--disable-backgrounding-occluded-windows",
    "--autoplay-policy=no-user-gesture-required",
    "--allow-file-access-from-files",
    "--run-all-compositor-stages-before-draw",
    "--disable-checker-imaging",
    "--disable-site-isolation-trials",
    "--disable-features=CompositeClipPathAnimation,IsolateOrigins,site-per-process,OriginKeyedProcessesByDefault",
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-component-update",
    "--hide-crash-restore-bubble",
    "--disable-session-crashed-bubble",
    "--password-store=basic",
};

std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(EngineTest, EveryEngineGetsExactlyTheTableSwitchesAndThePopupBlock) {
    struct Case {
        bool gpu;
        bool root;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {false, false,
         plus(tableSwitches, {"--disable-gpu", "--disable-gpu-compositing", "--force-prefers-reduced-motion",
                              "--block-new-web-contents"})},
        {false, true,
         plus(tableSwitches, {"--disable-gpu", "--disable-gpu-compositing", "--force-prefers-reduced-motion",
                              "--block-new-web-contents", "--no-sandbox"})},
        {true, false, plus(tableSwitches, {"--ignore-gpu-blocklist", "--enable-gpu-rasterization",
                                           "--block-new-web-contents"})},
    };
    for (const auto& c : cases) {
        EngineOptions options;
        options.gpu = c.gpu;
        EXPECT_EQ(engineSwitches(options, c.root), c.expected) << "gpu " << c.gpu << " root " << c.root;
    }
}

TEST(EngineTest, TheUsersOwnSwitchesKeepIsolationAndMotion) {
    EngineOptions options;
    options.extraSwitches = {"--site-per-process", "--force-prefers-no-reduced-motion"};
    auto s = engineSwitches(options, false);
    EXPECT_FALSE(has(s, "--disable-site-isolation-trials"));
    EXPECT_TRUE(has(s, "--disable-features=CompositeClipPathAnimation"));
    EXPECT_FALSE(has(s, "--force-prefers-reduced-motion"));
    // Not passed on: the engine refuses begin-frame control beside it.
    EXPECT_FALSE(has(s, "--site-per-process"));

    options.extraSwitches.clear();
    options.gpu = true;
    s = engineSwitches(options, false);
    EXPECT_TRUE(has(s, "--enable-gpu-rasterization"));
    EXPECT_FALSE(has(s, "--disable-gpu"));
    EXPECT_FALSE(has(s, "--force-prefers-reduced-motion"));
}

} // namespace
} // namespace qn::browser
