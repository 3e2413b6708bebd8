#include <gtest/gtest.h>

#include "LumoraTestSupport.h"
#include "qn/channel/DataSources.h"
#include "qn/web/Json.h"
#include "qn/web/Log.h"

using namespace qn::channel;
using namespace lumoratest;
using qn::web::Json;
using Page = LumoraServer::Page;

namespace {

class LumoraBridgeTest : public ::testing::Test {
protected:
    void start(bool withPreview = true) {
        settings.enabled = false; // pages only, no socket
        settings.dataSources = sources;
        settings.onPageMedia = [this](const std::string& kind, const std::string& json) {
            media.emplace_back(kind, json);
        };
        std::string error;
        ASSERT_TRUE(server.start(settings, layout.hooks(), withPreview ? preview.hooks() : LumoraServer::PageHooks{}, {},
                                 &error));
    }
    std::shared_ptr<LumoraLog> log = std::make_shared<LumoraLog>();
    std::shared_ptr<DataSources> sources = std::make_shared<DataSources>();
    // Before the server: its threads call the pages until it is gone.
    PageRecorder layout, preview;
    LumoraServer server{"main", log};
    LumoraServer::Settings settings;
    std::vector<std::pair<std::string, std::string>> media;
};

} // namespace

TEST_F(LumoraBridgeTest, PacketsWaitForReadyAfterSources) {
    sources->notify(Json{{"scores", Json{{"ok", true}}}});
    start();
    server.injectPacket("{\"n\":1}");
    server.deliver(4, "{\"n\":\"two \\\"q\\\"\"}");
    EXPECT_TRUE(layout.scripts().empty());
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts(),
              (std::vector<std::string>{
                  "window.__lumora&&__lumora.sources({\"scores\":{\"ok\":true}},true);",
                  "window.__lumora&&__lumora.receive(0,\"{\\\"n\\\":1}\");",
                  "window.__lumora&&__lumora.receive(4,\"{\\\"n\\\":\\\"two \\\\\\\"q\\\\\\\"\\\"}\");",
              }));
    // A reload makes the page wait again; the preview page kept its own queue.
    server.pageLoading(Page::layout);
    EXPECT_FALSE(server.isPageReady(Page::layout));
    server.injectPacket("{\"n\":3}");
    EXPECT_EQ(layout.scripts().size(), 3u);
    server.onConsoleMessage(Page::preview, "__lumora__:ready");
    EXPECT_EQ(preview.scripts().size(), 4u);
}

TEST_F(LumoraBridgeTest, QueueDropsOldestBeyond2000) {
    start(false);
    for (int i = 1; i <= 2001; ++i) server.injectPacket(fmt::format("{{\"n\":{}}}", i));
    int warnings = 0;
    for (const auto& e : log->entries(5000, 0))
        warnings += e.message == "The layout page is not ready, dropping the oldest packet";
    EXPECT_EQ(warnings, 1);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    const auto scripts = layout.scripts();
    ASSERT_EQ(scripts.size(), 2001u); // sources first, then 2..2001
    EXPECT_EQ(scripts[1], "window.__lumora&&__lumora.receive(0,\"{\\\"n\\\":2}\");");
    EXPECT_EQ(scripts.back(), "window.__lumora&&__lumora.receive(0,\"{\\\"n\\\":2001}\");");
}

TEST_F(LumoraBridgeTest, ConsoleMessages) {
    start();
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_FALSE(server.onConsoleMessage(Page::layout, "plain console text"));
    EXPECT_TRUE(server.onConsoleMessage(Page::layout, "__lumora__:something-else"));
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:");
    EXPECT_EQ(server.layoutsJson(), "");
    server.onConsoleMessage(Page::preview, "__lumora__:graphics:[1]");
    EXPECT_EQ(server.graphicsJson(), "[]");
    server.onConsoleMessage(Page::layout, "__lumora__:graphics:[{\"graphicId\":\"g\"}]");
    server.onConsoleMessage(Page::layout, "__lumora__:masks:{\"a\":1}");
    server.onConsoleMessage(Page::layout, "__lumora__:timing:{\"fps\":50}");
    EXPECT_EQ(server.graphicsJson(), "[{\"graphicId\":\"g\"}]");
    server.pageLoading(Page::layout);
    EXPECT_EQ(server.graphicsJson(), "[]");
    EXPECT_EQ(server.masksJson(), "{}");
    EXPECT_EQ(server.timingJson(), "{\"fps\":50}");
    server.onConsoleMessage(Page::layout, "__lumora__:media:{\"op\":\"reset\"}");
    server.onConsoleMessage(Page::layout, "__lumora__:layers:[]");
    server.onConsoleMessage(Page::preview, "__lumora__:media:{\"op\":\"x\"}");
    EXPECT_EQ(media, (std::vector<std::pair<std::string, std::string>>{{"media", "{\"op\":\"reset\"}"}, {"layers", "[]"}}));

    struct LogCase {
        std::string message, level, text;
    };
    const std::vector<LogCase> logs = {
        {"__lumora__:log:verbose:hello", "debug", "hello"},
        {"__lumora__:log:info", "info", ""},
        {"__lumora__:log:error:bad: thing", "error", "bad: thing"},
    };
    for (const auto& c : logs) {
        server.onConsoleMessage(Page::layout, c.message);
        const auto last = log->entries(1, 0).at(0);
        EXPECT_EQ(last.level, c.level) << c.message;
        EXPECT_EQ(last.message, c.text) << c.message;
    }
}

TEST_F(LumoraBridgeTest, QuestionsAnswerLateAndNotReady) {
    start();
    EXPECT_FALSE(server.askPage("inspect", Json(""), 1000).has_value()); // not ready: at once (takes id 1)
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    std::optional<std::string> answer;
    std::thread asker([&] { answer = server.askPage("graphics.list", Json{{"x", 1}}, 3000); });
    ASSERT_TRUE(waitUntil([&] { return layout.scripts().size() >= 2; }));
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.answer(2,\"graphics.list\",{\"x\":1});");
    server.onConsoleMessage(Page::layout, "__lumora__:answer:2:{\"ok\":true,\"value\":[]}");
    asker.join();
    EXPECT_EQ(answer, std::optional<std::string>("{\"ok\":true,\"value\":[]}"));
    // Timed out: empty, and the late answer is ignored.
    EXPECT_FALSE(server.askPage("slow", Json(), 30).has_value());
    EXPECT_TRUE(server.onConsoleMessage(Page::layout, "__lumora__:answer:3:{\"ok\":true}"));
}

TEST_F(LumoraBridgeTest, ExecuteInPagesAndSourceChanges) {
    start();
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.executeInPages("window.__lumora&&__lumora.reloadLayouts();");
    EXPECT_EQ(preview.scripts().size(), 0u); // not ready: missed, not queued
    sources->notify(Json{{"s", Json()}});
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.sources({\"s\":null},false);");
    server.stop();
    sources->notify(Json{{"t", 1}});
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.sources({\"s\":null},false);");
}

TEST_F(LumoraBridgeTest, PageLoadedAgainGetsTheLastLayoutsReportBack) {
    start();
    const std::string onAir = R"([{"name":"Lower","filename":"Lower.html","state":"Shown","instanceId":"ab"}])";
    const std::string restoreOnAir = "window.__lumora&&__lumora.restore(" + onAir + ");";
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.onConsoleMessage(Page::preview, "__lumora__:ready");
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:" + onAir);

    // Gone (the renderer crashed), then loading again: the list taken when it
    // went is kept, as is every packet sent meanwhile.
    server.pageLoading(Page::layout);
    server.pageLoading(Page::layout);
    server.injectPacket("{\"n\":1}");
    const std::size_t before = layout.scripts().size();
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    auto scripts = layout.scripts();
    ASSERT_EQ(scripts.size(), before + 3);
    EXPECT_EQ(scripts[before], "window.__lumora&&__lumora.sources({},true);");
    EXPECT_EQ(scripts[before + 1], restoreOnAir);
    EXPECT_EQ(scripts[before + 2], "window.__lumora&&__lumora.receive(0,\"{\\\"n\\\":1}\");");
    // Handed over once.
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().size(), before + 4);

    // The preview page gets what the layout page reports now.
    server.pageLoading(Page::preview);
    server.onConsoleMessage(Page::preview, "__lumora__:ready");
    EXPECT_EQ(preview.scripts().back(), restoreOnAir);
}

TEST_F(LumoraBridgeTest, NothingToHandBackForAnEmptyListOrAReportThatIsNoList) {
    start(false);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    for (const std::string report : {"[]", "{\"name\":\"x\"}", "[{broken", ""}) {
        server.onConsoleMessage(Page::layout, "__lumora__:layouts:" + report);
        server.pageLoading(Page::layout);
        const std::size_t n = layout.scripts().size();
        server.onConsoleMessage(Page::layout, "__lumora__:ready");
        EXPECT_EQ(layout.scripts().size(), n + 1) << report; // the sources only
    }
}

TEST_F(LumoraBridgeTest, PageGoneAgainSoonAfterTwoRestoresOnlyHearsItsLayoutsAreGone) {
    start(false);
    const std::string a = R"({"name":"A","state":"Shown","instanceId":"a1"})";
    const std::string b = R"({"name":"B","state":"Shown","instanceId":"b1"})";
    const std::string c = R"({"name":"C","state":"Loaded","instanceId":"c1"})";
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "," + b + "]");
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.restore([" + a + "," + b + "]);");
    // Gone again while bringing them back, with A back and C new: B, which
    // it had not had back yet, still counts.
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "," + c + "]");
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    const std::string all = "[" + b + "," + a + "," + c + "]";
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.restore(" + all + ");");
    // And again: now every one the clients know of is announced gone.
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "]");
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.restore([" + b + "," + c + "," + a + "],false);");
    // After that the next loss restores again.
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + c + "]");
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.restore([" + c + "]);");
}

TEST_F(LumoraBridgeTest, StartCleanUnloadsWhatThePagesHadAndCountsNoLoss) {
    start();
    const std::string a = R"({"name":"A","state":"Shown","instanceId":"a1"})";
    const std::string unloadedA = "window.__lumora&&__lumora.unloaded([" + a + "]);";
    const std::string receive2 = "window.__lumora&&__lumora.receive(0,\"{\\\"n\\\":2}\");";
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.onConsoleMessage(Page::preview, "__lumora__:ready");
    // A loss shortly before, then resets in a row: none of them counts.
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "]");
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    for (int round = 0; round < 3; ++round) {
        server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "]");
        server.startClean();
        // Not ready from the ask on: what is sent now waits for the new documents.
        EXPECT_FALSE(server.isPageReady(Page::layout));
        EXPECT_FALSE(server.isPageReady(Page::preview));
        server.injectPacket("{\"n\":2}");
        // The old page's last word still counts, up to its load start.
        server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "]");
        server.pageLoading(Page::layout);
        server.pageLoading(Page::preview);
        const std::size_t before = layout.scripts().size();
        server.onConsoleMessage(Page::layout, "__lumora__:ready");
        const auto scripts = layout.scripts();
        EXPECT_EQ(std::vector<std::string>(scripts.begin() + static_cast<std::ptrdiff_t>(before), scripts.end()),
                  (std::vector<std::string>{"window.__lumora&&__lumora.sources({},true);", unloadedA, receive2}))
            << round;
        server.onConsoleMessage(Page::preview, "__lumora__:ready");
        EXPECT_EQ(preview.scripts().back(), receive2);
    }
    // A crash soon after is a first loss: its layouts come back.
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "]");
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.restore([" + a + "]);");
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.restore([" + a + "]);");
}

TEST_F(LumoraBridgeTest, StartCleanDuringARestoreUnloadsEveryLayoutTheClientsKnowOf) {
    start(false);
    const std::string a = R"({"name":"A","state":"Shown","instanceId":"a1"})";
    const std::string b = R"({"name":"B","state":"Loaded","instanceId":"b1"})";
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "," + b + "]");

    // Reset while the page is bringing its layouts back: B is not back yet.
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + a + "]");
    server.startClean();
    server.pageLoading(Page::layout);
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().back(), "window.__lumora&&__lumora.unloaded([" + b + "," + a + "]);");

    // Reset while the page is gone: the list it has not had back is unloaded,
    // and the packets that waited for it go with the old page.
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[" + b + "]");
    server.pageLoading(Page::layout);
    server.injectPacket("{\"n\":1}");
    server.startClean();
    server.injectPacket("{\"n\":2}");
    server.pageLoading(Page::layout);
    const std::size_t before = layout.scripts().size();
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    const auto scripts = layout.scripts();
    ASSERT_EQ(scripts.size(), before + 3);
    EXPECT_EQ(scripts[before + 1], "window.__lumora&&__lumora.unloaded([" + b + "]);");
    EXPECT_EQ(scripts[before + 2], "window.__lumora&&__lumora.receive(0,\"{\\\"n\\\":2}\");");
    EXPECT_EQ(log->entries(1, 0).at(0).message,
              "Reset: the pages load again and start clean; 1 packet(s) that waited for them are dropped");

    // Nothing loaded: nothing to announce; a stopped server is left alone.
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[]");
    server.startClean();
    server.pageLoading(Page::layout);
    const std::size_t n = layout.scripts().size();
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    EXPECT_EQ(layout.scripts().size(), n + 1); // the sources only
    server.stop();
    server.startClean();
    EXPECT_EQ(log->entries(1, 0).at(0).message, "Stopped");
}

TEST_F(LumoraBridgeTest, GraphicsComeBackWithTheLayoutsButNotToACleanPage) {
    start();
    const std::string g = R"({"graphicInstanceId":"g1","moduleUrl":"/graphics/g.mjs","layer":1})";
    const std::string restoreG = "window.__graphics&&__graphics.restore([" + g + "]);";
    const auto kept = [&](bool restored, const std::string& instances) {
        server.onConsoleMessage(Page::layout, fmt::format("__lumora__:graphicsRestore:{{\"restored\":{},\"instances\":[{}],\"lost\":[]}}",
                                                          restored, instances));
    };
    const auto lossAndReady = [&] {
        server.pageLoading(Page::layout);
        server.onConsoleMessage(Page::layout, "__lumora__:ready");
        return layout.scripts().back();
    };
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.onConsoleMessage(Page::preview, "__lumora__:ready");
    kept(false, g);
    EXPECT_EQ(lossAndReady(), restoreG);
    // Lost again before the page took them: they are handed back again...
    kept(false, "");
    EXPECT_EQ(lossAndReady(), restoreG);
    // ...but not once it has (and a client cleared them meanwhile).
    kept(true, "");
    EXPECT_EQ(lossAndReady(), "window.__lumora&&__lumora.sources({},true);");
    // A page lost soon after each of two hand-overs of graphics only gives up.
    for (const std::string& expected : {restoreG, restoreG, "window.__graphics&&__graphics.restore([" + g + "],false);"}) {
        kept(true, g);
        EXPECT_EQ(lossAndReady(), expected);
    }
    // A clean page gets none; the preview page never does.
    kept(true, g);
    server.startClean();
    EXPECT_EQ(lossAndReady(), "window.__lumora&&__lumora.sources({},true);");
    for (const auto& script : preview.scripts()) EXPECT_EQ(script.find("__graphics"), std::string::npos) << script;
    EXPECT_EQ(server.graphicsLostJson(), "[]");
}

TEST_F(LumoraBridgeTest, PageGoneForGoodTakesNoPacketsAndListsItsGraphicsAsLost) {
    start();
    server.onConsoleMessage(Page::layout, "__lumora__:ready");
    server.onConsoleMessage(Page::layout, "__lumora__:layouts:[{\"name\":\"A\",\"state\":\"Shown\"}]");
    server.onConsoleMessage(Page::layout, "__lumora__:graphics:[{\"graphicInstanceId\":\"g1\"}]");
    server.onConsoleMessage(
        Page::layout,
        R"(__lumora__:graphicsRestore:{"restored":false,"instances":[{"graphicInstanceId":"g1","graphicId":"lower","layer":2}],"lost":[]})");
    server.pageLoading(Page::layout);
    server.injectPacket("{\"n\":1}");
    server.pageGone(Page::layout, "it went");
    EXPECT_TRUE(server.isPageDown(Page::layout));
    EXPECT_FALSE(server.isPageDown(Page::preview));
    EXPECT_EQ(server.layoutsJson(), "[]");
    EXPECT_EQ(server.graphicsJson(), "[]");
    EXPECT_EQ(server.graphicsLostJson(),
              R"([{"graphicInstanceId":"g1","graphicId":"lower","layer":2,"reason":"the page is down"}])");
    const auto lines = log->entries(2, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message,
              "The layout page is down (it went): nothing is shown, 1 layout(s) are announced unloaded; "
              "1 packet(s) that waited for it are dropped");
    EXPECT_EQ(lines[1].message, "OGraf: 1 graphic(s) are gone with the layout page");
    // Nothing waits for it any more; the preview page still gets every packet.
    const std::size_t scripts = layout.scripts().size();
    server.injectPacket("{\"n\":2}");
    server.onConsoleMessage(Page::preview, "__lumora__:ready");
    EXPECT_EQ(preview.scripts().back(), "window.__lumora&&__lumora.receive(0,\"{\\\"n\\\":2}\");");
    EXPECT_EQ(layout.scripts().size(), scripts);
}
