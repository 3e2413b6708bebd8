// A page whose engine process is killed: a new engine with the page in it,
// or, after three restarts that fail within a minute, a cleared picture and
// the owner told that the page is gone. Nothing of a lost page stays on air.
#include "ProcessTable.h"
#include "TestSupport.h"

#include "qn/browser/Engine.h"
#include "qn/web/Log.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace qn::browser::test {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The engines' browser processes: children of this process spoken to over a
// pipe (the helper becomes the engine), not their sub-processes.
std::vector<pid_t> engineProcesses() {
    std::vector<pid_t> found;
    for (const auto& [pid, parent] : qn::test::processParents()) {
        if (parent != ::getpid()) continue;
        const std::string cmdline = qn::test::processCommandLine(pid);
        if (cmdline.find("--remote-debugging-pipe") != std::string::npos && cmdline.find("--type=") == std::string::npos)
            found.push_back(pid);
    }
    return found;
}

bool killEngine() {
    const auto pids = engineProcesses();
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    return pids.size() == 1;
}

// Red, with a corner that changes every frame, so that pictures keep coming.
const char* redPage = "<html><body style='margin:0;background:rgb(255,0,0)'>"
                      "<div id='c' style='position:absolute;right:0;bottom:0;width:20px;height:20px'></div><script>"
                      "console.log('__lumora__:up');let n=0;(function f(){"
                      "document.getElementById('c').style.background='rgb(0,'+(n++%256)+',0)';"
                      "requestAnimationFrame(f)})()</script></body></html>";

TEST_F(EngineTest, ARendererCrashTellsTheOwnerThePageIsGoneBeforeTheReload) {
    server.add("/page.html", {200, redPage});
    auto starts = std::make_shared<std::vector<Clock::time_point>>();
    auto settings = settingsWithBridge("gone");
    settings.transparent = false;
    settings.onLoadStart = [starts] { starts->push_back(Clock::now()); };
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settings, server.url("/page.html"), target);
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 1; }, 10000));
    ASSERT_TRUE(frameUntil(*source, [&] { return target->pixel(10, 10)[2] == 255; }, 10000));
    ASSERT_EQ(starts->size(), 1u);
    source->navigate("chrome://crash");
    ASSERT_TRUE(runUntil([&] { return source->status().crashes == 1; }, 10000));
    EXPECT_EQ(starts->size(), 2u); // at the crash
    // Its picture goes with it, not with the reload.
    EXPECT_EQ(target->pixel(10, 10), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 2; }, 10000));
    ASSERT_EQ(starts->size(), 3u); // and at the reload, 2 s later
    EXPECT_GE((*starts)[2] - (*starts)[1], std::chrono::milliseconds(1900));
}

TEST_F(EngineTest, AKilledEngineIsStartedAgainWithThePageItLastShowed) {
    server.add("/first.html", {200, "<html><body>first</body></html>"});
    server.add("/page.html", {200, redPage});
    auto starts = std::make_shared<int>(0);
    auto settings = settingsWithBridge("again");
    settings.transparent = false;
    settings.onLoadStart = [starts] { ++*starts; };
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settings, server.url("/first.html"), target);
    ASSERT_TRUE(runUntil([&] { return logged("[again] loaded " + server.url("/first.html")); }, 10000));
    source->navigate(server.url("/page.html"));
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 1; }, 10000));
    ASSERT_EQ(server.hits("/page.html"), 1);
    ASSERT_TRUE(frameUntil(*source, [&] { return target->pixel(10, 10)[2] == 255; }, 10000));
    const int startsBefore = *starts;

    const auto killedAt = Clock::now();
    ASSERT_TRUE(killEngine());
    ASSERT_TRUE(runUntil([&] { return !source->status().alive; }, 10000));
    EXPECT_EQ(source->status().error, "browser engine ended, restarting (restart 1)");
    EXPECT_TRUE(logged("[again] browser engine ended unexpectedly (-9), restarting it in 2000 ms (restart 1)"));
    EXPECT_EQ(*starts, startsBefore + 1); // the page is gone
    EXPECT_EQ(target->pixel(10, 10), (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << "its last picture";

    ASSERT_TRUE(runUntil([&] { return bridge().size() == 2; }, 20000)); // the page ran again
    EXPECT_GE(Clock::now() - killedAt, std::chrono::milliseconds(2000));
    EXPECT_EQ(server.hits("/first.html"), 1);
    EXPECT_TRUE(logged("[again] starting a new browser engine (restart 1)"));
    const auto status = source->status();
    EXPECT_TRUE(status.alive);
    EXPECT_EQ(status.restarts, 1);
    EXPECT_EQ(status.url, server.url("/page.html"));
    EXPECT_TRUE(runUntil([&] { return source->status().error.empty(); }, 5000)) << source->status().error;
    // The new engine's pictures come from its screencast again.
    const int painted = target->paints();
    const auto fromScreencast = source->paintStats().fromScreencast;
    EXPECT_TRUE(frameUntil(*source, [&] { return target->paints() > painted + 2; }, 10000));
    EXPECT_TRUE(frameUntil(*source, [&] { return source->paintStats().fromScreencast > fromScreencast + 2; }, 10000));
    EXPECT_EQ(target->pixel(10, 10)[2], 255);
}

TEST_F(EngineTest, ThreeFailedRestartsInAMinuteLeaveItDownWithAClearedPicture) {
    server.add("/page.html", {200, redPage});
    auto settings = settingsWithBridge("down");
    settings.transparent = false;
    auto gone = std::make_shared<std::vector<std::string>>();
    settings.onGone = [gone](const std::string& why) { gone->push_back(why); };
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settings, server.url("/page.html"), target);
    ASSERT_TRUE(frameUntil(*source, [&] { return target->pixel(10, 10)[2] == 255; }, 10000));

    // From now on every engine ends at once.
    EngineOptions options = engineOptions();
    options.helper = "/bin/false";
    setEngineOptions(options);
    ASSERT_TRUE(killEngine());
    const auto killedAt = Clock::now();
    ASSERT_TRUE(runUntil([&] { return logged("it stays down"); }, 40000));
    EXPECT_GE(Clock::now() - killedAt, std::chrono::milliseconds(2000 + 4000 + 6000));
    for (int n = 1; n <= 3; ++n) {
        EXPECT_TRUE(logged(fmt::format("[down] starting a new browser engine (restart {})", n))) << n;
    }
    EXPECT_TRUE(logged("[down] browser engine ended unexpectedly (1), restarting it in 6000 ms (restart 3)"));
    EXPECT_TRUE(logged("[down] browser engine ended unexpectedly (1) after 3 restarts within a minute: it stays down"));
    const auto status = source->status();
    EXPECT_FALSE(status.alive);
    EXPECT_EQ(status.restarts, 3);
    EXPECT_EQ(status.error, "the page is down: its browser engine ended after 3 restarts within a minute");
    EXPECT_EQ(*gone, std::vector<std::string>{"its browser engine ended after 3 restarts within a minute"});
    // No frozen picture, and none comes back.
    source->invalidate();
    for (int i = 0; i < 5; ++i) source->sendBeginFrame();
    runFor(300);
    EXPECT_EQ(target->size(), std::make_pair(320, 180));
    for (auto [x, y] : {std::pair{0, 0}, {10, 10}, {319, 179}}) {
        EXPECT_EQ(target->pixel(x, y), (std::array<std::uint8_t, 4>{0, 0, 0, 0})) << x << "," << y;
    }
    EXPECT_EQ(loggedCount("starting a new browser engine (restart 4)"), 0);
}

} // namespace
} // namespace qn::browser::test
