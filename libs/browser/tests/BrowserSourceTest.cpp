#include "TestSupport.h"

#include "qn/browser/Engine.h"
#include "qn/browser/UiThread.h"

#include <cmath>
#include <cstdlib>

namespace qn::browser::test {
namespace {

using Clock = std::chrono::steady_clock;

// The top-left 100x50 is half-transparent red, the rest of the page shows
// the background.
const char* halfRedPage =
    "<html><body style='margin:0;background:transparent'>"
    "<div style='width:100px;height:50px;background:rgba(255,0,0,0.5)'></div>"
    "<script>console.log('__lumora__:ready')</script></body></html>";

class PaintTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PaintTest, BackgroundIsTransparentOrWhiteAndPixelsArePremultiplied) {
    const bool transparent = GetParam();
    server.add("/half.html", {200, halfRedPage});
    auto target = std::make_shared<MemoryTarget>();
    auto settings = settingsWithBridge("paint");
    settings.transparent = transparent;
    auto source = open(settings, server.url("/half.html"), target);
    ASSERT_TRUE(runUntil([&] { return !bridge().empty(); }, 10000));
    ASSERT_TRUE(frameUntil(*source, [&] { return target->paints() > 0; }, 10000));
    EXPECT_EQ(target->size(), std::make_pair(320, 180));
    // The whole picture every time, rows width x 4 bytes apart.
    EXPECT_EQ(target->stride(), 320u * 4);
    EXPECT_EQ(target->bytes(), 320u * 180 * 4);

    auto empty = target->pixel(200, 120);
    auto red = target->pixel(10, 10);
    if (transparent) {
        EXPECT_EQ(empty, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
        // Half red over nothing: premultiplied (B, G, R, A) = (0, 0, 128, 128).
        EXPECT_EQ(red[3], 128);
        EXPECT_NEAR(red[2], 128, 1);
        EXPECT_EQ(red[0], 0);
        EXPECT_EQ(red[1], 0);
    } else {
        EXPECT_EQ(empty, (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
        // Half red over white.
        EXPECT_EQ(red[3], 255);
        EXPECT_NEAR(red[2], 255, 1);
        EXPECT_NEAR(red[1], 127, 2);
        EXPECT_NEAR(red[0], 127, 2);
    }
    // invalidate hands the same picture over again.
    int before = target->paints();
    source->invalidate();
    EXPECT_TRUE(runUntil([&] { return target->paints() == before + 1; }, 5000));
    auto stats = source->paintStats();
    EXPECT_GE(stats.frames, 1);
    EXPECT_GE(stats.beginFrames, stats.frames);
}

INSTANTIATE_TEST_SUITE_P(Background, PaintTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Transparent" : "Opaque"; });

TEST_F(EngineTest, FrameTimesFromTheCallersClockDriveAnimationFrames) {
    server.add("/raf.html", {200,
                             "<html><body><script>"
                             "function tick(t){console.log('__lumora__:'+t);requestAnimationFrame(tick);}"
                             "requestAnimationFrame(tick);console.log('__lumora__:ready');"
                             "</script></body></html>"});
    auto source = open(settingsWithBridge("raf"), server.url("/raf.html"));
    ASSERT_TRUE(runUntil([&] { return !bridge().empty(); }, 10000));
    // Frame times 40 ms apart, sent at whatever pace the test runs.
    auto base = Clock::now();
    const int frames = 12;
    for (int k = 1; k <= frames; ++k) {
        source->sendBeginFrame(base + std::chrono::milliseconds(40 * k));
        ASSERT_TRUE(runUntil([&] { return source->paintStats().answered == k; }, 5000)) << k;
    }
    std::vector<double> times;
    for (const auto& m : bridge()) {
        if (m != "ready") {
            times.push_back(std::atof(m.c_str()));
        }
    }
    ASSERT_GE(times.size(), 8u);
    EXPECT_EQ(source->paintStats().skipped, 0);
    // Animation time follows the frame times exactly, not the wall clock.
    for (size_t i = times.size() - 6; i < times.size(); ++i) {
        EXPECT_NEAR(times[i] - times[i - 1], 40.0, 0.2) << i;
    }
}

TEST_F(EngineTest, SelfPacedPagesPaintWithoutBeginFrames) {
    server.add("/anim.html", {200,
                              "<html><body><div id=d style='width:50px;height:50px;background:red'></div><script>"
                              "function t(){document.getElementById('d').style.marginLeft=(performance.now()/10%200)+'px';"
                              "requestAnimationFrame(t);}requestAnimationFrame(t);</script></body></html>"});
    auto target = std::make_shared<MemoryTarget>();
    auto settings = settingsWithBridge("paced");
    settings.externalBeginFrame = false;
    settings.frameRate = 75; // the engine gets 60
    auto source = open(settings, server.url("/anim.html"), target);
    EXPECT_TRUE(runUntil([&] { return target->paints() >= 10; }, 10000));
}

// The page asks for begin frames at the clamped rate: 0 is 1 per second,
// 75 is 60. Load only makes the counts smaller, so upper bounds hold.
TEST_F(EngineTest, SelfPacedRatesAreClampedTo1To60) {
    for (auto [asked, rate] : {std::pair{0, 1}, std::pair{75, 60}}) {
        auto settings = settingsWithBridge("rate" + std::to_string(asked));
        settings.externalBeginFrame = false;
        settings.frameRate = asked;
        auto source = open(settings, "about:blank");
        const auto start = Clock::now();
        const auto before = source->paintStats();
        runFor(2500);
        const auto after = source->paintStats();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto asks = (after.beginFrames + after.skipped) - (before.beginFrames + before.skipped);
        EXPECT_GE(asks, 1) << asked;
        EXPECT_LE(double(asks), rate * seconds + 2) << asked;
    }
}

TEST_F(EngineTest, ANotFoundPageSetsTheErrorAndStillGetsTheCss) {
    server.add("/missing.html", {404, "<html><head></head><body>gone</body></html>"});
    auto settings = settingsWithBridge("notfound");
    settings.css = "body { color: red; }";
    auto source = open(settings, server.url("/missing.html"));
    ASSERT_TRUE(runUntil([&] { return source->status().error == "HTTP 404"; }, 10000)) << source->status().error;
    EXPECT_TRUE(logged("[notfound] loaded " + server.url("/missing.html") + " (404)"));
    source->executeJavaScript("var s=document.querySelectorAll('#__stagewell_css');"
                              "console.log('__lumora__:'+s.length+'|'+(s[0]&&s[0].textContent))");
    ASSERT_TRUE(runUntil([&] { return !bridge().empty(); }, 5000));
    EXPECT_EQ(bridge().back(), "1|body { color: red; }");
}

TEST_F(EngineTest, CssArrivesIntactAndOnceAcrossChangesAndReloads) {
    server.add("/plain.html", {200, "<html><head></head><body>x<script>console.log('__lumora__:load')</script></body></html>"});
    auto settings = settingsWithBridge("css");
    settings.css = "p{}";
    auto source = open(settings, server.url("/plain.html"));
    ASSERT_TRUE(runUntil([&] { return bridge().size() == 1; }, 10000));

    const std::string css = "a::after { content: \"it's \\\"q\\\" \\\\ done\"; }\n/* </style><script>x()</script> */\r\n"
                            "b { font-family: 'A\\'B'; } \xE2\x80\xA8 end";
    const std::string check = "var s=document.querySelectorAll('#__stagewell_css');"
                              "console.log('__lumora__:'+s.length+'|'+JSON.stringify(s[0]&&s[0].textContent))";
    auto expectCss = [&](const char* when) {
        size_t before = bridge().size();
        source->executeJavaScript(check);
        ASSERT_TRUE(runUntil([&] { return bridge().size() > before; }, 5000)) << when;
        std::string quoted = qn::web::Json(css).dump();
        EXPECT_EQ(bridge().back(), "1|" + quoted) << when;
    };
    source->setCss("first { }");
    source->setCss(css);
    expectCss("after two changes");

    source->reload(false);
    ASSERT_TRUE(runUntil([&] { return bridge().size() >= 3 && bridge().back() == "load"; }, 10000));
    ASSERT_TRUE(runUntil([&] { return source->status().error.empty() && !source->status().loading; }, 5000));
    runFor(200);
    expectCss("after a reload");
}

TEST_F(EngineTest, CloseBeforeCreationCompletedClosesRightAfterIt) {
    auto source = std::make_shared<BrowserSource>(settingsWithBridge("early"), nullptr, nullptr);
    source->create("");
    source->close();
    ASSERT_TRUE(runUntil([&] { return logged("[early] browser closed"); }, 20000));
    EXPECT_EQ(loggedCount("[early] browser created"), 1);
    EXPECT_FALSE(source->status().alive);
    EXPECT_EQ(browsers::count(), 0);
    EXPECT_TRUE(source->status().url.empty());
}

TEST_F(EngineTest, ProfileLivesUnderTheDataFolder) {
    auto source = open(settingsWithBridge("main/preview"), "about:blank");
    EXPECT_TRUE(std::filesystem::is_directory(dataFolder / "cef" / "main_preview"));
    EXPECT_TRUE(std::filesystem::exists(dataFolder / "logs" / "cef.log"));
    EXPECT_EQ(browsers::count(), 1);
}

} // namespace
} // namespace qn::browser::test

namespace qn::browser::test {
namespace {

TEST_F(EngineTest, AnEngineThatCannotStartLeavesTheSourceWithoutABrowser) {
    for (const char* helper : {"/nonexistent/LumoraNativeHelper", "/bin/false"}) {
        EngineOptions options = engineOptions();
        options.helper = helper;
        setEngineOptions(options);
        auto source = std::make_shared<BrowserSource>(settingsWithBridge("broken"), nullptr, nullptr);
        source->create("about:blank");
        ASSERT_TRUE(runUntil([&] { return source->status().error == "CreateBrowser failed"; }, 10000)) << helper;
        EXPECT_FALSE(source->status().alive);
        EXPECT_EQ(browsers::count(), 0);
        // Later operations find no browser and do nothing.
        source->navigate("about:blank");
        source->sendBeginFrame();
        source->setCss("a{}");
        source->close();
        runFor(300);
        EXPECT_EQ(source->paintStats().beginFrames, 0);
    }
    EXPECT_EQ(loggedCount("[broken] CreateBrowser failed"), 2);
}

} // namespace
} // namespace qn::browser::test

namespace qn::browser::test {
namespace {

TEST_F(EngineTest, DroppingAnOpenSourceEndsItsEngineAndItsCount) {
    auto source = std::make_shared<BrowserSource>(settingsWithBridge("dropped"), nullptr, nullptr);
    source->create("about:blank");
    ASSERT_TRUE(runUntil([&] { return source->status().alive; }, 20000));
    EXPECT_EQ(browsers::count(), 1);
    source.reset();
    runFor(100);
    EXPECT_EQ(browsers::count(), 0);
}

} // namespace
} // namespace qn::browser::test

namespace qn::browser::test {
namespace {

// The render thread never waits: a begin frame while the last is still open
// is skipped, and the next free one is sent.
TEST_F(EngineTest, BeginFramesWhileOneIsOpenAreSkipped) {
    auto target = std::make_shared<MemoryTarget>();
    auto source = open(settingsWithBridge("burst"), "data:text/html,<body style='background:red'>", target);
    ASSERT_TRUE(runUntil([&] { return logged("[burst] loaded data:"); }, 10000));
    std::thread renderThread([&] {
        for (int i = 0; i < 50; ++i) {
            source->sendBeginFrame();
        }
    });
    renderThread.join();
    ASSERT_TRUE(runUntil([&] {
        auto s = source->paintStats();
        return s.beginFrames + s.skipped == 50 && s.answered == s.beginFrames;
    }, 10000));
    auto s = source->paintStats();
    EXPECT_GT(s.skipped, 0);
    EXPECT_GE(s.beginFrames, 1);
    // The burst's frames may all have come before the page had anything to
    // show; an output-clocked page paints only on a begin frame, so ask again.
    EXPECT_TRUE(runUntil([&] {
        if (target->paints() >= 1) return true;
        source->sendBeginFrame();
        return false;
    }, 10000));
}

} // namespace
} // namespace qn::browser::test
