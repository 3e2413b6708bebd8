#include "qn/browser/Engine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qn::browser {
namespace {

bool has(const std::vector<std::string>& s, const std::string& v) { return std::find(s.begin(), s.end(), v) != s.end(); }

TEST(EngineTest, EveryEngineGetsTheBroadcastAndClosedNetworkSwitches) {
    auto s = engineSwitches(EngineOptions{}, false);
    for (const char* always : {"--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                               "--autoplay-policy=no-user-gesture-required", "--run-all-compositor-stages-before-draw",
                               "--no-first-run", "--disable-component-update", "--disable-background-networking",
                               "--disable-sync", "--disable-quic", "--password-store=basic", "--block-new-web-contents",
                               "--disable-site-isolation-trials", "--disable-gpu", "--disable-gpu-compositing",
                               "--force-prefers-reduced-motion"}) {
        EXPECT_TRUE(has(s, always)) << always;
    }
    EXPECT_TRUE(has(s, "--disable-features=CompositeClipPathAnimation,IsolateOrigins,site-per-process,"
                       "OriginKeyedProcessesByDefault"));
    EXPECT_FALSE(has(s, "--no-sandbox"));
    EXPECT_TRUE(has(engineSwitches(EngineOptions{}, true), "--no-sandbox"));
}

TEST(EngineTest, TheUsersOwnSwitchesKeepIsolationAndMotion) {
    EngineOptions options;
    options.extraSwitches = {"--site-per-process", "--force-prefers-no-reduced-motion"};
    auto s = engineSwitches(options, false);
    EXPECT_FALSE(has(s, "--disable-site-isolation-trials"));
    EXPECT_TRUE(has(s, "--disable-features=CompositeClipPathAnimation"));
    EXPECT_FALSE(has(s, "--force-prefers-reduced-motion"));
    EXPECT_TRUE(has(s, "--site-per-process"));

    options.extraSwitches.clear();
    options.gpu = true;
    s = engineSwitches(options, false);
    EXPECT_TRUE(has(s, "--enable-gpu-rasterization"));
    EXPECT_FALSE(has(s, "--disable-gpu"));
    EXPECT_FALSE(has(s, "--force-prefers-reduced-motion"));
}

} // namespace
} // namespace qn::browser
