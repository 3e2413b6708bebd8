/*
 * Checks which configuration changes a running channel takes in place and which make it stop and
 * start again. The fixture builds a channel from fake pages and outputs, startReady brings it up
 * with its layout page reporting ready, and each test then hands Channel::update an altered copy
 * of the configuration. The outcome is read from what the fakes recorded: scripts and calls on the
 * page, the number of pages and outputs made, and the stop lines in the log. The later tests cover
 * stopped channels, a restart that fails and the status while a restart is under way.
 */
#include <gtest/gtest.h>

#include <future>

#include <qn/capture/CpuContext.h>

#include "ChannelTestSupport.h"
#include "FakeOutputs.h"

using namespace qn;
using namespace qn::channel;
using qn::web::Json;

namespace {

OutputConfig output(const std::string& id, const std::string& type) {
    OutputConfig o;
    o.id = id;
    o.type = type;
    return o;
}

// The exact script text expected for a runtime call. The leading window.__lumora&& makes it do
// nothing in a page where the runtime is not there, and the tests compare the whole string, guard
// included.
std::string runtime(const std::string& call) { return "window.__lumora&&__lumora." + call + ";"; }

// Factories and output callbacks capture the fixture, so a channel must not outlive it. The tests
// hold the channel in a local variable, which is gone before the fixture's members are.
class ChannelUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Static, so that every SetUp in the process yields a new id (up1, up2, ...). stops()
        // counts log lines by id in a log the tests share, and a repeated id would count the stops
        // of an earlier case.
        static std::atomic<int> next{0};
        config = ChannelConfig{};
        config.id = "up" + std::to_string(++next);
        config.name = "Update";
        config.source = "lumora";
        config.format = "custom";
        config.width = 64;
        config.height = 36;
        config.rate = {50, 1};
        config.lumora.bindAddress = "127.0.0.1";
        config.lumora.port = test::freePort();
        config.lumora.preview = false;
        // One video and one audio output, so each start makes two fakes; the counts of 2 and 4 in
        // the tests rest on this.
        config.outputs = {output("ndi1", "ndi"), output("spk", "audio")};
        pages = std::make_unique<test::PageBoard>();
        parts = std::make_unique<test::ReplaceableParts>();
        std::lock_guard lock(mutex);
        // The pointers belong to outputs of an earlier channel and must not be found again when
        // SetUp runs for the next case.
        made.clear();
    }

    // Builds the channel from the current config, so a test must alter config before calling this.
    // The factories are put into parts first, because the channel receives them through
    // parts->parts().
    std::unique_ptr<Channel> make() {
        pages->install(*parts);
        parts->outputFactory = [this](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>&) {
            auto out = std::make_unique<test::FakeOutput>(o.type);
            out->video = o.type != "audio";
            std::lock_guard lock(mutex);
            // Only a plain pointer is kept, as ownership passes to the caller on the next line. It
            // can be used only as long as the channel keeps that output.
            made.emplace_back(o.id, out.get());
            return std::unique_ptr<scanout::VideoOutput>(std::move(out));
        };
        return std::make_unique<Channel>(config, gpu, false, 8091, parts->parts());
    }
    // Starts the channel and plays the page's part by writing the ready message to its console.
    // Scripts sent up to then are dropped, so scripts() afterwards holds only what a later update
    // sends.
    std::shared_ptr<test::StubPage> startReady(Channel& ch) {
        EXPECT_TRUE(ch.start());
        auto page = pages->page(config.id);
        EXPECT_TRUE(page);
        if (page) {
            page->console("__lumora__:ready");
            page->clearScripts();
        }
        return page;
    }
    std::size_t outputsMade() {
        std::lock_guard lock(mutex);
        return made.size();
    }
    test::FakeOutput* findOutput(const std::string& id) {
        std::lock_guard lock(mutex);
        // Searched from the newest back, since a restart makes a second output with the same id
        // and the earlier pointer may be dead.
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            if (it->first == id) return it->second;
        return nullptr;
    }
    // Counts the stop lines of this channel among the latest 500 log entries. A restart logs one,
    // a change applied live none.
    int stops() { return test::logCount("[" + config.id + "] channel stopped"); }

    std::shared_ptr<capture::GpuContext> gpu = capture::createCpuContext(1);
    ChannelConfig config;
    std::unique_ptr<test::PageBoard> pages;
    std::unique_ptr<test::ReplaceableParts> parts;
    std::mutex mutex;
    std::vector<std::pair<std::string, test::FakeOutput*>> made;
};

// Each row changes one thing on a freshly started channel and states whether it restarts, which
// scripts the page gets and which other page calls follow. A new setting belongs here with the way
// it is applied.
TEST_F(ChannelUpdateTest, WhatRestartsAndWhatAppliesLive) {
    struct Case {
        const char* name;
        std::function<void(ChannelConfig&)> change;
        bool restart;
        std::vector<std::string> scripts; // run in the ready layout page
        std::vector<std::string> calls;   // other page calls after its creation
    };
    // The script carries the whole transition, not just the duration. Starting from a default
    // TransitionConfig works because the fixture leaves config.lumora.transition at its defaults.
    const auto transitionAfter = [](double duration) {
        TransitionConfig t;
        t.duration = duration;
        return transitionToJson(t).dump();
    };
    // setMaskMemory sends both limits even if one changed: with defaults of 3072 and 1024, a
    // memory of 2048 gives (2048,1024) and a clip of 512 gives (3072,512). The url row expects no
    // navigate, because a channel with the lumora source does not show that address.
    const std::vector<Case> cases = {
        {"name", [](ChannelConfig& c) { c.name = "Renamed"; }, false, {}, {}},
        {"autoStart", [](ChannelConfig& c) { c.autoStart = false; }, false, {}, {}},
        {"url of a runtime channel", [](ChannelConfig& c) { c.url = "http://127.0.0.1:1/other"; }, false, {}, {}},
        {"css", [](ChannelConfig& c) { c.css = "body{opacity:.5}"; }, false, {}, {"css body{opacity:.5}"}},
        {"rate", [](ChannelConfig& c) { c.rate = {25, 1}; }, true, {}, {}},
        {"size", [](ChannelConfig& c) { c.width = 128; }, true, {}, {}},
        {"transparent", [](ChannelConfig& c) { c.transparent = false; }, true, {}, {}},
        {"externalBeginFrame", [](ChannelConfig& c) { c.externalBeginFrame = false; }, true, {}, {}},
        {"audio", [](ChannelConfig& c) { c.audio = false; }, true, {}, {}},
        {"source", [](ChannelConfig& c) { c.source = "graphics"; }, true, {}, {}},
        {"ndi input of another source", [](ChannelConfig& c) { c.ndiInput.source = "CAM (1)"; }, true, {}, {}},
        {"stream url", [](ChannelConfig& c) { c.stream.url = "srt://127.0.0.1:9000"; }, true, {}, {}},
        {"input fit", [](ChannelConfig& c) { c.inputFit = StretchMode::Stretch; }, true, {}, {}},
        {"port", [](ChannelConfig& c) { c.lumora.port = test::freePort(); }, true, {}, {}},
        {"bind address", [](ChannelConfig& c) { c.lumora.bindAddress = "127.0.0.2"; }, true, {}, {}},
        {"start layouts", [](ChannelConfig& c) { c.lumora.startLayouts = {"intro.html"}; }, true, {}, {}},
        {"snapshot width", [](ChannelConfig& c) { c.lumora.snapshotWidth = 480; }, true, {}, {}},
        {"log packets", [](ChannelConfig& c) { c.lumora.logPackets = true; }, true, {}, {}},
        {"auto reload", [](ChannelConfig& c) { c.lumora.autoReload = false; }, true, {}, {}},
        {"transition mode", [](ChannelConfig& c) { c.lumora.transitionMode = "single"; }, false,
         {runtime("setTransitionMode(\"single\")")}, {}},
        {"mask memory", [](ChannelConfig& c) { c.lumora.maskMemoryMB = 2048; }, false,
         {runtime("setMaskMemory(2048,1024)")}, {}},
        {"mask clip", [](ChannelConfig& c) { c.lumora.maskClipMB = 512; }, false, {runtime("setMaskMemory(3072,512)")},
         {}},
        {"frame alarm", [](ChannelConfig& c) { c.lumora.frameAlarm = 0; }, false, {runtime("setFrameAlarm(0)")}, {}},
        {"preload", [](ChannelConfig& c) { c.lumora.preload = false; }, false, {runtime("setPreload(false)")}, {}},
        {"transition duration", [](ChannelConfig& c) { c.lumora.transition.duration = 0.75; }, false,
         {runtime("setTransition(" + transitionAfter(0.75) + ")")}, {}},
        {"every runtime option",
         [](ChannelConfig& c) {
             // Set in a different order from the expected scripts: the duration comes first here,
             // yet setTransition is sent last. The vectors are compared in order, so the sequence
             // in which update sends its scripts is part of the check.
             c.lumora.transition.duration = 2;
             c.lumora.preload = false;
             c.lumora.frameAlarm = 9;
             c.lumora.maskClipMB = 256;
             c.lumora.transitionMode = "multiple";
         },
         false,
         {runtime("setTransitionMode(\"multiple\")"), runtime("setMaskMemory(3072,256)"), runtime("setFrameAlarm(9)"),
          runtime("setPreload(false)"), runtime("setTransition(" + transitionAfter(2) + ")")},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // gtest has already run SetUp once for the whole test; running it again gives each row its
        // own id, port, page board and output list. The previous row's channel is already
        // destroyed, as it lives inside the loop body.
        SetUp();
        auto ch = make();
        auto page = startReady(*ch);
        ASSERT_TRUE(page);
        ChannelConfig changed = config;
        c.change(changed);
        EXPECT_TRUE(ch->update(changed));
        EXPECT_TRUE(ch->isStarted());
        EXPECT_EQ(ch->config(), changed);
        EXPECT_EQ(stops(), c.restart ? 1 : 0);
        // A restart makes a second page and two more outputs beside the first two; a live change
        // makes nothing.
        EXPECT_EQ(pages->made(), c.restart ? 2u : 1u);
        EXPECT_EQ(outputsMade(), c.restart ? 4u : 2u);
        // This is still the page from the first start, so for a restart the empty list means the
        // old page got no script before it went away.
        EXPECT_EQ(page->scripts(), c.scripts);
        std::vector<std::string> calls = page->calls();
        calls.erase(calls.begin()); // its creation
        // A restart may close the old page, which is not what the row is about, so a final close
        // is dropped. Without a restart it stays in the list and fails the comparison.
        if (c.restart && !calls.empty() && calls.back() == "close") calls.pop_back();
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(ch->status().getString("name", ""), changed.name);
    }
}

// A web channel shows config.url itself, so a new address is a navigate on the same page, with no
// stop and no second create.
TEST_F(ChannelUpdateTest, WebChannelNavigatesToItsNewAddress) {
    config.source = "web";
    config.url = "http://127.0.0.1:1/a.html";
    auto ch = make();
    ASSERT_TRUE(ch->start());
    auto page = pages->page(config.id);
    ChannelConfig changed = config;
    changed.url = "http://127.0.0.1:1/b.html";
    EXPECT_TRUE(ch->update(changed));
    EXPECT_EQ(page->calls(),
              (std::vector<std::string>{"create http://127.0.0.1:1/a.html", "navigate http://127.0.0.1:1/b.html"}));
    EXPECT_EQ(stops(), 0);
    // Runtime options mean nothing without a server.
    changed.lumora.preload = false;
    EXPECT_TRUE(ch->update(changed));
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_EQ(stops(), 0);
}

// Output changes are applied one by one: a new volume reaches the existing fake, and adding ndi2
// makes only the third output, while the page and the other two go on.
TEST_F(ChannelUpdateTest, OutputChangesKeepThePage) {
    auto ch = make();
    auto page = startReady(*ch);
    ChannelConfig changed = config;
    changed.outputs[1].audio.volume = 0.25f;
    EXPECT_TRUE(ch->update(changed));
    EXPECT_FLOAT_EQ(findOutput("spk")->volume(), 0.25f); // reached while it plays
    EXPECT_EQ(outputsMade(), 2u);
    changed.outputs.push_back(output("ndi2", "ndi"));
    EXPECT_TRUE(ch->update(changed));
    EXPECT_EQ(outputsMade(), 3u);
    EXPECT_EQ(ch->outputStatuses().size(), 3u);
    EXPECT_EQ(pages->made(), 1u);
    EXPECT_EQ(stops(), 0);
    // The new output may not have had a frame yet when update returns, so this polls instead of
    // checking once.
    EXPECT_TRUE(test::waitUntil([&] { return findOutput("ndi2")->frameCount() > 0; }));
}

// Without a running channel, update makes no page and returns true. The stored configuration then
// carries the id "other", while id() goes on giving the original one.
TEST_F(ChannelUpdateTest, StoppedChannelOnlyStores) {
    auto ch = make();
    ChannelConfig changed = config;
    changed.rate = {25, 1};
    changed.id = "other";
    EXPECT_TRUE(ch->update(changed));
    EXPECT_FALSE(ch->isStarted());
    EXPECT_EQ(ch->config(), changed);
    EXPECT_EQ(ch->id(), config.id); // the channel keeps the id it was made with
    EXPECT_EQ(pages->made(), 0u);
}

// A restart whose start fails leaves the channel stopped, and says so.
TEST_F(ChannelUpdateTest, FailedRestartIsReported) {
    auto ch = make();
    startReady(*ch);
    ChannelConfig changed = config;
    changed.width = 66; // not a surface width
    EXPECT_FALSE(ch->update(changed));
    EXPECT_FALSE(ch->isStarted());
    // The settings that failed are kept, not rolled back to the previous ones.
    EXPECT_EQ(ch->config().width, 66);
    EXPECT_EQ(test::logCount("[" + config.id + "] cannot create frame surface: "), 1);
    // The fallback is true, so a status without this member fails the check as well.
    EXPECT_FALSE(ch->status().getBool("running", true));
    // Fixed settings start it again.
    EXPECT_TRUE(ch->update(config));
    EXPECT_FALSE(ch->isStarted()); // an update of a stopped channel only stores
    EXPECT_TRUE(ch->start());
}

// While an update restarts the channel, the status answers from its cache.
TEST_F(ChannelUpdateTest, StatusDuringARestart) {
    auto ch = make();
    startReady(*ch);
    ASSERT_TRUE(ch->status().get("lumora").getBool("pageReady", false));
    // entered tells the test that the restart has reached page creation; release lets it go on. A
    // promise can be set only once, so the replaced factory must run exactly once in this test.
    std::promise<void> entered, release;
    auto releaseFuture = release.get_future().share();
    // Copied before the replacement and captured by value; calling parts->pageFactory from inside
    // the new factory would call itself without end.
    auto original = parts->pageFactory;
    parts->pageFactory = [&, original](const PageSettings& s, std::shared_ptr<capture::FrameSurface> surface,
                                    std::shared_ptr<scanout::AudioFifo> audio, std::string* error) {
        entered.set_value();
        releaseFuture.wait();
        return original(s, std::move(surface), std::move(audio), error);
    };
    ChannelConfig changed = config;
    changed.rate = {25, 1};
    // update blocks inside the factory until release is set, so it needs a thread of its own.
    auto updated = std::async(std::launch::async, [&] { return ch->update(changed); });
    entered.get_future().wait();
    // Taken while update is still held up. A status that waited for the update would hang the test
    // here, because release is set only afterwards.
    const Json busy = ch->status();
    release.set_value();
    EXPECT_TRUE(updated.get());
    // The three escaped bytes are the UTF-8 form of the ellipsis character.
    EXPECT_EQ(busy.getString("error", ""), "starting, stopping or applying settings\xE2\x80\xA6");
    EXPECT_TRUE(busy.get("lumora").getBool("pageReady", false)); // the last complete status
    EXPECT_FALSE(busy.getBool("running", true));                 // read live: between stop and start
    // The rate is already the new one (25, not 50), although pageReady in the same answer comes
    // from before the restart.
    EXPECT_DOUBLE_EQ(busy.get("format").getDouble("fps", 0), 25.0);
    EXPECT_EQ(ch->status().getString("error", "?"), "");
}

// The six keys that must be missing are the options which the table above applies by script; those
// that must be present include the ones which restart the channel there. An option moved from one
// group to the other has to change in both tests.
TEST(ChannelUpdateTexts, OutputsAndRestartJson) {
    ChannelConfig c;
    c.outputs = {output("a", "ndi"), output("b", "audio")};
    EXPECT_EQ(outputsJsonText(c),
              Json(Json::Array{outputConfigToJson(c.outputs[0]), outputConfigToJson(c.outputs[1])}).dump());
    const Json restart = lumoraRestartJson(c);
    for (const char* key : {"transitionMode", "transition", "maskMemoryMB", "maskClipMB", "preload", "frameAlarm"})
        EXPECT_FALSE(restart.has(key)) << key;
    for (const char* key : {"bindAddress", "port", "folder", "autoReload", "preview", "snapshotWidth", "startLayouts",
                            "backgroundLayouts", "foregroundLayouts", "logPackets"})
        EXPECT_TRUE(restart.has(key)) << key;
}

} // namespace
