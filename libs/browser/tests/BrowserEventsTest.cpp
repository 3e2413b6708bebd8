#include "TestSupport.h"

#include "qn/browser/Engine.h"
#include "qn/web/Log.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace qn::browser::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(EngineTest, BridgeMessagesArriveInOrderAndASubFrameCannotSpeak) {
    server.add("/frame.html", {200,
                               "<html><body><script>console.log('__lumora__:evil');"
                               "console.log('__lumora__:', 'evil2')</script></body></html>"});
    server.add("/bridge.html", {200,
                                "<html><body><iframe src='/frame.html'></iframe><script>"
                                "for(var i=1;i<=50;i++)console.log('__lumora__:'+i);"
                                "console.error('plain {} message');"
                                "setTimeout(function(){console.log('__lumora__:done')},500);"
                                "</script></body></html>"});
    auto source = open(settingsWithBridge("bridge"), server.url("/bridge.html"));
    ASSERT_TRUE(runUntil([&] { return !bridge().empty() && bridge().back() == "done"; }, 10000));
    ASSERT_TRUE(runUntil([&] { return logged("__lumora__:evil"); }, 5000));
    auto got = bridge();
    ASSERT_EQ(got.size(), 51u);
    for (int i = 1; i <= 50; ++i) {
        EXPECT_EQ(got[i - 1], std::to_string(i));
    }
    // The sub-frame's messages are only logged; the page's own plain
    // message is logged unchanged, braces and all.
    EXPECT_TRUE(logged("[bridge] console: __lumora__:evil (" + server.url("/frame.html") + ":1)"));
    EXPECT_TRUE(logged("[bridge] console: plain {} message ("));
    EXPECT_FALSE(logged("console: __lumora__:1 ("));
    EXPECT_TRUE(runUntil([&] { return source->status().title == server.url("/bridge.html").substr(7); }, 5000))
        << source->status().title;
}

TEST_F(EngineTest, APopupIsBlockedAndLogged) {
    server.add("/popup.html", {200,
                               "<html><head><title>opener</title></head><body><script>"
                               "var w=window.open('/elsewhere.html');console.log('__lumora__:'+(w===null));"
                               "</script></body></html>"});
    auto source = open(settingsWithBridge("popup"), server.url("/popup.html"));
    ASSERT_TRUE(runUntil([&] { return logged("[popup] blocked popup to " + server.url("/elsewhere.html")); }, 10000));
    runFor(500);
    EXPECT_EQ(server.hits("/elsewhere.html"), 0);
    EXPECT_EQ(source->status().url, server.url("/popup.html"));
    EXPECT_TRUE(runUntil([&] { return source->status().title == "opener"; }, 5000)) << source->status().title;
    // A title the page sets later arrives too.
    source->executeJavaScript("document.title='later'");
    EXPECT_TRUE(runUntil([&] { return source->status().title == "later"; }, 5000)) << source->status().title;
}

TEST_F(EngineTest, ALoadErrorSetsTheErrorWithItsCode) {
    // A port that was just free: nothing listens there.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    close(fd);

    server.add("/ok.html", {200, "<html><body>ok</body></html>"});
    auto source = open(settingsWithBridge("fail"), url);
    ASSERT_TRUE(runUntil([&] { return !source->status().error.empty(); }, 10000));
    EXPECT_EQ(source->status().error, "net::ERR_CONNECTION_REFUSED (-102)");
    EXPECT_EQ(source->status().url, url);
    EXPECT_TRUE(logged("[fail] failed to load " + url + ": net::ERR_CONNECTION_REFUSED (-102)"));
    runFor(300);
    EXPECT_EQ(source->status().error, "net::ERR_CONNECTION_REFUSED (-102)"); // the error page keeps it

    // A later good load clears it.
    source->navigate(server.url("/ok.html"));
    EXPECT_TRUE(runUntil([&] { return source->status().error.empty(); }, 10000));
}

TEST_F(EngineTest, LoadStartAndLoadingFollowTheMainFrameAndAnAbortedLoadIsNoError) {
    server.add("/sub.html", {200, "<html><body>sub</body></html>"});
    server.add("/main.html", {200, "<html><body><iframe src='/sub.html'></iframe></body></html>"});
    server.add("/slow.html", {200, "<html><body>slow</body></html>", "text/html", 1500});
    auto starts = std::make_shared<int>(0);
    auto settings = settingsWithBridge("starts");
    settings.onLoadStart = [starts] { ++*starts; };
    auto source = open(settings, server.url("/main.html"));
    ASSERT_TRUE(runUntil([&] { return logged("[starts] loaded " + server.url("/main.html")); }, 10000));
    EXPECT_EQ(server.hits("/sub.html"), 1);
    EXPECT_EQ(*starts, 1); // the sub-frame's load is not the page's
    EXPECT_TRUE(runUntil([&] { return !source->status().loading; }, 5000));

    source->navigate(server.url("/slow.html"));
    ASSERT_TRUE(runUntil([&] { return source->status().loading; }, 5000));
    runFor(200);
    // A newer navigation aborts the slow one: nothing to report.
    source->navigate("data:text/html,<title>fast</title>");
    ASSERT_TRUE(runUntil([&] { return logged("[starts] loaded data:text/html"); }, 10000));
    ASSERT_TRUE(runUntil([&] { return !source->status().loading; }, 5000));
    EXPECT_EQ(*starts, 2);
    EXPECT_EQ(source->status().error, "");
    EXPECT_FALSE(logged("[starts] failed to load"));
    EXPECT_EQ(source->status().url, "data:text/html,<title>fast</title>");
}

TEST_F(EngineTest, ReloadIgnoringTheCacheFetchesEverythingAgain) {
    server.add("/cached.js", {200, "console.log('__lumora__:script')", "text/javascript"});
    server.add("/cache.html", {200, "<html><body><script src='/cached.js'></script></body></html>"});
    auto source = open(settingsWithBridge("cache"), server.url("/cache.html"));
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 1; }, 10000));
    source->reload(false);
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 2; }, 10000));
    EXPECT_EQ(server.hits("/cached.js"), 1); // fresh in the cache: not asked for again
    source->reload(true);
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 3; }, 10000));
    EXPECT_EQ(server.hits("/cached.js"), 2);
    EXPECT_FALSE(logged("[cache] clearing the cache failed"));
}

TEST_F(EngineTest, ARendererCrashReloadsAfterGrowingDelays) {
    server.add("/crash.html", {200, "<html><body>page<script>(function f(t){document.body.style.marginLeft="
                                    "(t/10%50)+'px';requestAnimationFrame(f)})(0)</script></body></html>"});
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settingsWithBridge("crash"), server.url("/crash.html"), target);
    ASSERT_TRUE(runUntil([&] { return server.hits("/crash.html") == 1 && logged("[crash] loaded"); }, 10000));

    for (int crash = 1; crash <= 2; ++crash) {
        auto crashedAt = Clock::now();
        source->navigate("chrome://crash");
        source->sendBeginFrame(); // may be open while the renderer dies
        ASSERT_TRUE(runUntil([&] { return source->status().crashes == crash; }, 10000));
        EXPECT_EQ(source->status().error, "renderer terminated: crashed");
        EXPECT_TRUE(logged("[crash] renderer terminated (status 2, code "));
        EXPECT_TRUE(logged("), reloading in " + std::to_string(2000 * crash) + " ms"));
        ASSERT_TRUE(runUntil([&] { return server.hits("/crash.html") == crash + 1; }, 2000 * crash + 5000));
        auto reloadedAt = server.hitTimes("/crash.html").back();
        EXPECT_GE(reloadedAt - crashedAt, std::chrono::milliseconds(2000 * crash));
        ASSERT_TRUE(runUntil([&] { return source->status().error.empty(); }, 5000));
        // The reloaded page paints again.
        int painted = target->paints();
        EXPECT_TRUE(frameUntil(*source, [&] { return target->paints() > painted + 2; }, 10000));
    }
    EXPECT_TRUE(source->status().alive);
}

TEST_F(EngineTest, AFailedIntegrityCheckClearsTheCacheAndReloadsWithBackOff) {
    server.add("/lib.js", {200, "console.log('lib')", "text/javascript"});
    server.add("/sri.html", {200,
                             "<html><body><script src='/lib.js' crossorigin='anonymous' "
                             "integrity='sha256-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA='></script>"
                             "</body></html>"});
    auto source = open(settingsWithBridge("sri"), server.url("/sri.html"));
    ASSERT_TRUE(runUntil(
        [&] { return logged("[sri] integrity check failed, clearing the cache and reloading in 2 s (attempt 1)"); },
        10000));
    EXPECT_TRUE(logged("[sri] console: Failed to find a valid digest in the 'integrity' attribute"));
    // The reload bypasses the cache: the script is fetched again although it
    // may be cached for an hour.
    ASSERT_TRUE(runUntil([&] { return server.hits("/sri.html") >= 2; }, 8000));
    EXPECT_TRUE(runUntil(
        [&] { return logged("[sri] integrity check failed, clearing the cache and reloading in 4 s (attempt 2)"); },
        5000));
    EXPECT_GE(server.hits("/lib.js"), 2);
    EXPECT_EQ(loggedCount("integrity check failed, clearing"), 2);
}

TEST_F(EngineTest, PageAudioReachesTheSink) {
    if (!pulse.ensure()) {
        GTEST_SKIP() << "no PulseAudio server and none installed";
    }
    server.add("/tone.html", {200,
                              "<html><body><script>var c=new AudioContext({sampleRate:48000});"
                              "var o=c.createOscillator();var g=c.createGain();g.gain.value=0.5;o.frequency.value=1000;"
                              "o.connect(g);g.connect(c.destination);o.start();"
                              "console.log('__lumora__:'+c.state);</script></body></html>"});
    auto sink = std::make_shared<MemorySink>();
    auto settings = settingsWithBridge("tone");
    settings.audio = true;
    auto source = open(settings, server.url("/tone.html"), nullptr, sink);
    EXPECT_TRUE(runUntil([&] { return logged("[tone] audio stream started (48000 Hz, 2 ch)"); }, 10000));
    ASSERT_TRUE(runUntil([&] { return !bridge().empty(); }, 10000));
    EXPECT_EQ(bridge().front(), "running");

    // Wait for a second of sound, then measure its level and pitch.
    auto loud = [&] {
        auto l = sink->left();
        int n = 0;
        for (float v : l) {
            n += std::fabs(v) > 0.2f;
        }
        return n > 48000 / 2;
    };
    ASSERT_TRUE(runUntil(loud, 15000));
    auto samples = sink->left();
    EXPECT_EQ(sink->channelCount(), 2);
    size_t first = 0;
    while (first < samples.size() && std::fabs(samples[first]) < 0.2f) {
        ++first;
    }
    ASSERT_GT(samples.size(), first + 48000 / 2);
    // Pitch from the spacing of rising zero crossings; the median keeps a
    // gap of silence (a late engine under load) from mattering.
    float peak = 0;
    std::vector<size_t> rising;
    for (size_t i = first + 1; i < first + 24000; ++i) {
        peak = std::max(peak, std::fabs(samples[i]));
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            rising.push_back(i);
        }
    }
    ASSERT_GT(rising.size(), 100u);
    std::vector<size_t> gaps;
    for (size_t i = 1; i < rising.size(); ++i) {
        gaps.push_back(rising[i] - rising[i - 1]);
    }
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    EXPECT_NEAR(peak, 0.5f, 0.05f);
    EXPECT_NEAR(double(gaps[gaps.size() / 2]), 48.0, 1.0); // 1 kHz at 48 kHz
}

// The page's sound is logged when it really starts and stops, not when its
// capture is set up or when the engine ends.
TEST_F(EngineTest, PageSoundIsLoggedWhenItStartsAndStops) {
    if (!pulse.ensure()) {
        GTEST_SKIP() << "no PulseAudio server and none installed";
    }
    server.add("/later.html", {200,
                               "<html><body><script>var c=null;"
                               "function play(){c=new AudioContext();var o=c.createOscillator();"
                               "o.connect(c.destination);o.start();}"
                               "function quiet(){c.close();}</script></body></html>"});
    auto sink = std::make_shared<MemorySink>();
    auto settings = settingsWithBridge("later");
    settings.audio = true;
    auto source = open(settings, server.url("/later.html"), nullptr, sink);
    runFor(1500);
    EXPECT_FALSE(logged("[later] audio stream"));

    source->executeJavaScript("play()");
    ASSERT_TRUE(runUntil([&] { return logged("[later] audio stream started (48000 Hz, 2 ch)"); }, 10000));
    EXPECT_FALSE(logged("[later] audio stream stopped"));
    source->executeJavaScript("quiet()");
    ASSERT_TRUE(runUntil([&] { return logged("[later] audio stream stopped"); }, 20000));
    EXPECT_TRUE(source->status().alive);
    EXPECT_EQ(loggedCount("[later] audio stream started"), 1);
}

TEST_F(EngineTest, WithoutAudioTheSinkStaysUntouched) {
    server.add("/tone.html", {200,
                              "<html><body><script>var c=new AudioContext();var o=c.createOscillator();"
                              "o.connect(c.destination);o.start();</script></body></html>"});
    auto sink = std::make_shared<MemorySink>();
    auto settings = settingsWithBridge("mute");
    settings.audio = false;
    auto source = open(settings, server.url("/tone.html"), nullptr, sink);
    runFor(1500);
    EXPECT_TRUE(sink->left().empty());
    EXPECT_FALSE(logged("[mute] audio stream started"));
}

} // namespace
} // namespace qn::browser::test

namespace qn::browser::test {
namespace {

// The level of the one log line holding `text`; -1 when none or several.
int levelOf(const std::string& text) {
    int level = -1;
    int found = 0;
    for (const auto& e : qn::recentLogEntries(5000)) {
        if (e.message.find(text) != std::string::npos) {
            level = static_cast<int>(e.level);
            ++found;
        }
    }
    return found == 1 ? level : -1;
}

TEST_F(EngineTest, ConsoleLevelsAndUncaughtErrorsAreLogged) {
    server.add("/errors.html", {200,
                                "<html><body><script>console.info('an info');console.error('an error');"
                                "console.log(\"__lumora__:SRI's integrity checks failed\");</script>"
                                "<script>\nnotDefinedFn();</script>"
                                "<script>Promise.reject(new Error('two\\nlines'));</script>"
                                "<script>throw 'plain text';</script>"
                                "<script>setTimeout(function(){console.log('__lumora__:done')},300);</script>"
                                "</body></html>"});
    auto source = open(settingsWithBridge("errors"), server.url("/errors.html"));
    ASSERT_TRUE(runUntil([&] { return !bridge().empty() && bridge().back() == "done"; }, 10000));
    const std::string page = server.url("/errors.html");
    const auto debug = static_cast<int>(LogLevel::debug);
    const auto warn = static_cast<int>(LogLevel::warn);
    const std::pair<std::string, int> cases[] = {
        {"[errors] console: an info (" + page + ":1)", debug},
        {"[errors] console: an error (" + page + ":1)", warn},
        {"[errors] console: Uncaught ReferenceError: notDefinedFn is not defined (" + page + ":2)", warn},
        {"[errors] console: Uncaught (in promise) Error: two\nlines (", warn},
        {"[errors] console: Uncaught plain text (" + page + ":2)", warn},
    };
    for (const auto& [text, level] : cases) {
        EXPECT_TRUE(runUntil([&] { return levelOf(text) == level; }, 5000)) << text << " at " << levelOf(text);
    }
    // A message the owner took is neither logged nor checked.
    EXPECT_EQ(bridge().front(), "SRI's integrity checks failed");
    EXPECT_FALSE(logged("[errors] console: __lumora__"));
    EXPECT_FALSE(logged("[errors] integrity check failed"));
    // A script run from outside that fails is reported from the page's
    // address.
    source->executeJavaScript("var fine = 1;\nnotThereEither();");
    const std::string failed = "[errors] console: Uncaught ReferenceError: notThereEither is not defined (" + page + ":2)";
    EXPECT_TRUE(runUntil([&] { return levelOf(failed) == warn; }, 5000)) << levelOf(failed);
}

} // namespace
} // namespace qn::browser::test

namespace qn::browser::test {
namespace {

// The engine would keep what a page logs for the DevTools session: a page
// that logs objects all day would fill the memory.
TEST_F(EngineTest, ObjectsAPageLogsAreNotKeptByTheEngine) {
    EngineOptions options = engineOptions();
    options.extraSwitches.push_back("--js-flags=--expose-gc");
    setEngineOptions(options);
    server.add("/logs.html", {200,
                              "<html><body><script>var refs=[];"
                              "(function(){var o={big:new Array(100000).fill(1)};refs.push(new WeakRef(o));"
                              "console.log('an object',o);"
                              "try{var e=new Error('thrown');refs.push(new WeakRef(e));setTimeout(function(){throw e;});}"
                              "finally{}})();"
                              "var tries=0;function check(){gc();"
                              "if(refs.every(function(r){return r.deref()===undefined;})){console.log('__lumora__:released');return;}"
                              "if(++tries<150)setTimeout(check,100);else console.log('__lumora__:kept');}"
                              "setTimeout(check,200);</script></body></html>"});
    auto source = open(settingsWithBridge("logs"), server.url("/logs.html"));
    ASSERT_TRUE(runUntil([&] { return !bridge().empty(); }, 30000));
    EXPECT_EQ(bridge().back(), "released");
    EXPECT_TRUE(logged("[logs] console: Uncaught Error: thrown ("));
}

// Nor what a script run from outside gives back: the channel runs one per
// packet, all day.
TEST_F(EngineTest, WhatAScriptGivesBackIsNotKeptByTheEngine) {
    EngineOptions options = engineOptions();
    options.extraSwitches.push_back("--js-flags=--expose-gc");
    setEngineOptions(options);
    server.add("/results.html", {200,
                                 "<html><body><script>var refs=[];"
                                 "function make(){var o={big:new Array(100000).fill(1)};refs.push(new WeakRef(o));return o;}"
                                 "var tries=0;function check(){gc();"
                                 "if(refs.length===3&&refs.every(function(r){return r.deref()===undefined;}))"
                                 "{console.log('__lumora__:released');return;}"
                                 "if(++tries<150)setTimeout(check,100);else console.log('__lumora__:kept '+refs.length);}"
                                 "console.log('__lumora__:ready');</script></body></html>"});
    auto source = open(settingsWithBridge("results"), server.url("/results.html"));
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 1; }, 10000));
    source->executeJavaScript("make()");
    source->executeJavaScript("Promise.resolve(make())");
    source->executeJavaScript("var kept = 1; make()");
    source->executeJavaScript("setTimeout(check, 200)");
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 2; }, 30000));
    EXPECT_EQ(bridge().back(), "released");
}

// Nor the scripts themselves: each packet is a script of its own text, and
// 20,000 of them (20 MB of text) must not stay after a collection.
TEST_F(EngineTest, ScriptsRunFromOutsideGoWithTheNextCollection) {
    EngineOptions options = engineOptions();
    options.extraSwitches.push_back("--js-flags=--expose-gc");
    options.extraSwitches.push_back("--enable-precise-memory-info");
    setEngineOptions(options);
    server.add("/scripts.html", {200,
                                 "<html><body><script>var runs=0;"
                                 "function check(){gc();gc();"
                                 "console.log('__lumora__:'+runs+' '+performance.memory.usedJSHeapSize);}"
                                 "console.log('__lumora__:ready');</script></body></html>"});
    auto source = open(settingsWithBridge("scripts"), server.url("/scripts.html"));
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 1; }, 10000));
    const std::string filler(1000, 'x');
    constexpr int scripts = 20000;
    for (int i = 0; i < scripts; ++i) {
        source->executeJavaScript("runs++;void '" + std::to_string(i) + filler + "';");
    }
    source->executeJavaScript("check()");
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 2; }, 60000));
    const std::string report = bridge().back();
    const auto space = report.find(' ');
    ASSERT_NE(space, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, space), std::to_string(scripts));
    const long long usedBytes = std::stoll(report.substr(space + 1));
    EXPECT_LT(usedBytes, 8LL << 20) << "heap after the collection: " << usedBytes;
}

} // namespace
} // namespace qn::browser::test
