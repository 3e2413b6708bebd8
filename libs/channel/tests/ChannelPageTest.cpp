#include <gtest/gtest.h>

#include <future>
#include <map>

#include <qn/capture/CpuContext.h>
#include <qn/scanout/AudioFifo.h>

#include "ChannelTestSupport.h"
#include "FakeOutputs.h"

using namespace qn;
using namespace qn::channel;
using qn::web::Json;

namespace {

constexpr const char* answerCall = "window.__lumora&&__lumora.answer(";

class ChannelPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> next{0};
        config.id = "pg" + std::to_string(++next);
        config.name = "Pages";
        config.source = "lumora";
        config.format = "custom";
        config.width = 64;
        config.height = 36;
        config.lumora.bindAddress = "127.0.0.1";
        config.lumora.port = test::freePort();
        config.lumora.preview = false;
    }

    std::unique_ptr<Channel> make() {
        pages.install(parts);
        return std::make_unique<Channel>(config, gpu, false, 8091, parts.parts());
    }
    // Starts the channel and has its layout page say it is ready.
    std::shared_ptr<test::StubPage> startReady(Channel& ch) {
        EXPECT_TRUE(ch.start());
        auto page = pages.page(config.id);
        EXPECT_TRUE(page);
        if (page) page->console("__lumora__:ready");
        return page;
    }
    // The id of the newest question the page was asked, once it was asked.
    static int questionId(test::StubPage& page) {
        int id = -1;
        test::waitUntil([&] {
            for (const auto& script : page.scripts())
                if (script.starts_with(answerCall)) id = std::stoi(script.substr(std::string(answerCall).size()));
            return id >= 0;
        });
        return id;
    }

    std::shared_ptr<capture::GpuContext> gpu = capture::createCpuContext(1);
    ChannelConfig config;
    test::PageBoard pages;
    test::ReplaceableParts parts;
};

TEST_F(ChannelPageTest, PageAddress) {
    struct Case {
        const char* source;
        const char* format;
        bool externalBeginFrame;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"lumora", "1080p50", true, "http://127.0.0.1:8091/lumora/runtime.html?channel=main&fps=50"},
        {"lumora", "1080p50", false, "http://127.0.0.1:8091/lumora/runtime.html?channel=main"},
        {"graphics", "1080p5994", true, "http://127.0.0.1:8091/lumora/runtime.html?channel=main&fps=59.94005994005994"},
        {"web", "1080p50", true, "https://example.com/page?x=1"},
        {"ndi", "1080p50", true, "https://example.com/page?x=1"},
    };
    ChannelConfig base;
    base.id = "main";
    Channel ch(base, gpu, false, 8091);
    for (const auto& c : cases) {
        ChannelConfig cfg = base;
        cfg.source = c.source;
        cfg.format = c.format;
        cfg.externalBeginFrame = c.externalBeginFrame;
        cfg.url = "https://example.com/page?x=1";
        EXPECT_EQ(ch.pageUrl(cfg), c.expected) << c.source << " " << c.format;
    }
}

TEST_F(ChannelPageTest, WebChannelHasNoRuntime) {
    config.source = "web";
    config.url = "http://127.0.0.1:1/web.html";
    auto ch = make();
    ASSERT_TRUE(ch->start());
    auto page = pages.page(config.id);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->calls().at(0), "create http://127.0.0.1:1/web.html");
    ch->executeJavaScript("document.title='x';");
    ch->reload(true);
    ch->reload(false);
    EXPECT_EQ(page->scripts(), std::vector<std::string>{"document.title='x';"});
    EXPECT_EQ(page->calls(), (std::vector<std::string>{"create http://127.0.0.1:1/web.html", "reload clear", "reload"}));
    EXPECT_FALSE(ch->reloadLayouts());
    EXPECT_FALSE(ch->askPage("graphics.list", Json(), 50).has_value());
    EXPECT_FALSE(ch->inspect("intro").has_value());
    EXPECT_EQ(ch->graphicsState(), Json::array());
    EXPECT_FALSE(ch->pageReady());
    EXPECT_FALSE(ch->sendPacket("{}"));
}

TEST_F(ChannelPageTest, StoppedChannelOperationsDoNothing) {
    auto ch = make();
    ch->executeJavaScript("x();");
    ch->reload(true);
    EXPECT_EQ(pages.made(), 0u);
    EXPECT_FALSE(ch->reloadLayouts());
    EXPECT_FALSE(ch->askPage("graphics.list", Json(), 50).has_value());
    EXPECT_EQ(ch->graphicsState(), Json::array());
    EXPECT_FALSE(ch->pageReady());
    EXPECT_FALSE(ch->sendPacket("{}"));
    EXPECT_TRUE(ch->snapshot(64, false).empty());
}

TEST_F(ChannelPageTest, StartLayoutsInTheirOrder) {
    config.lumora.startLayouts = {"sub/intro.html"};
    config.lumora.backgroundLayouts = {"a.html", "bg/b.xaml"};
    config.lumora.foregroundLayouts = {"over.html"};
    auto ch = make();
    auto page = startReady(*ch);
    ASSERT_TRUE(page);
    const auto receive = [](const std::string& name, const std::string& file, bool background, bool foreground) {
        const Json packet{{"$type", "Tessel.Packets.LoadAndShowLayoutPacket, Tessel.Packets"},
                          {"LayoutName", name},
                          {"Filename", file},
                          {"IsBackgroundLayout", background},
                          {"IsForegroundLayout", foreground},
                          {"ShouldBeOnlyLayout", false}};
        return "window.__lumora&&__lumora.receive(0," + Json(packet.dump()).dump() + ");";
    };
    EXPECT_EQ(page->scripts(), (std::vector<std::string>{
                                   receive("BackgroundLayout0", "a.html", true, false),
                                   receive("BackgroundLayout1", "bg/b.xaml", true, false),
                                   receive("intro", "sub/intro.html", false, false),
                                   receive("ForegroundLayout0", "over.html", false, true),
                               }));
}

TEST_F(ChannelPageTest, GraphicsChannelInjectsNoStartLayouts) {
    config.source = "graphics";
    config.lumora.startLayouts = {"intro.html"};
    auto ch = make();
    auto page = startReady(*ch);
    ASSERT_TRUE(page);
    EXPECT_TRUE(page->scripts().empty());
    EXPECT_TRUE(ch->pageReady());
    // Nor when it is reloaded.
    ch->reload(false);
    page->settings.onLoadStart();
    page->console("__lumora__:ready");
    EXPECT_TRUE(page->scripts().empty());
}

TEST_F(ChannelPageTest, ReloadStartsEveryPageCleanWithTheStartLayouts) {
    config.lumora.startLayouts = {"intro.html"};
    config.lumora.preview = true;
    auto ch = make();
    auto page = startReady(*ch);
    ASSERT_TRUE(page);
    auto preview = pages.page(config.id + "/preview");
    auto snapshot = pages.page(config.id + "/snapshot");
    ASSERT_TRUE(preview && snapshot);
    const std::string intro = page->scripts().at(0);
    const std::string report = R"([{"name":"intro","state":"Shown"},{"name":"x","state":"Loaded"}])";
    page->console("__lumora__:layouts:" + report);

    ch->reload(true);
    for (const auto& p : {page, preview, snapshot}) EXPECT_EQ(p->calls().back(), "reload clear") << p->settings.id;
    EXPECT_FALSE(ch->pageReady());
    EXPECT_TRUE(ch->sendPacket("{\"$type\":\"A\"}"));
    page->clearScripts();
    page->settings.onLoadStart();
    page->console("__lumora__:ready");
    EXPECT_EQ(page->scripts(), (std::vector<std::string>{
                                   "window.__lumora&&__lumora.unloaded(" + report + ");",
                                   intro,
                                   "window.__lumora&&__lumora.receive(0,\"{\\\"$type\\\":\\\"A\\\"}\");",
                               }));
}

TEST_F(ChannelPageTest, RuntimeOperations) {
    auto ch = make();
    ASSERT_TRUE(ch->start());
    auto page = pages.page(config.id);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->calls().at(0), "create " + ch->pageUrl(config));
    EXPECT_FALSE(ch->pageReady());
    // Before the page is ready, packets wait in the server and scripts are not run.
    EXPECT_TRUE(ch->sendPacket("{\"$type\":\"A\"}"));
    EXPECT_TRUE(ch->reloadLayouts());
    EXPECT_TRUE(page->scripts().empty());
    page->console("__lumora__:ready");
    EXPECT_TRUE(ch->pageReady());
    EXPECT_TRUE(ch->reloadLayouts());
    EXPECT_EQ(page->scripts(), (std::vector<std::string>{
                                   "window.__lumora&&__lumora.receive(0,\"{\\\"$type\\\":\\\"A\\\"}\");",
                                   "window.__lumora&&__lumora.reloadLayouts();",
                               }));

    page->console("__lumora__:graphics:[{\"graphicInstanceId\":\"i1\",\"loaded\":true}]");
    EXPECT_EQ(ch->graphicsState().at(0).getString("graphicInstanceId", ""), "i1");
    page->console("__lumora__:graphics:oops");
    EXPECT_EQ(ch->graphicsState(), Json::array());

    struct Case {
        const char* answer;
        std::optional<Json> parsed;
    };
    const std::vector<Case> cases = {
        {"{\"ok\":true,\"value\":[1,2]}", Json{{"ok", true}, {"value", Json(Json::Array{Json(1), Json(2)})}}},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) {
        page->clearScripts();
        auto asked = std::async(std::launch::async, [&] { return ch->askPage("graphics.load", Json{{"id", "g"}}, 5000); });
        const int id = questionId(*page);
        ASSERT_GE(id, 0);
        EXPECT_EQ(page->scripts().back(),
                  fmt::format("window.__lumora&&__lumora.answer({},\"graphics.load\",{{\"id\":\"g\"}});", id));
        page->console(fmt::format("__lumora__:answer:{}:{}", id, c.answer));
        EXPECT_EQ(asked.get(), c.parsed) << c.answer;
    }

    // inspect hands back the text as it came.
    page->clearScripts();
    auto inspected = std::async(std::launch::async, [&] { return ch->inspect("intro"); });
    const int id = questionId(*page);
    EXPECT_EQ(page->scripts().back(), fmt::format("window.__lumora&&__lumora.answer({},\"inspect\",\"intro\");", id));
    page->console(fmt::format("__lumora__:answer:{}:<not json>", id));
    EXPECT_EQ(inspected.get(), std::optional<std::string>("<not json>"));
}

TEST_F(ChannelPageTest, InspectGivesUpAfterTwoSeconds) {
    auto ch = make();
    auto page = startReady(*ch);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(ch->inspect("never").has_value());
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(10));
}

// A slow question holds the lifecycle lock only while taking the server.
TEST_F(ChannelPageTest, QuestionDoesNotHoldUpStop) {
    auto ch = make();
    auto page = startReady(*ch);
    auto asked = std::async(std::launch::async, [&] { return ch->askPage("slow", Json(), 20000); });
    ASSERT_GE(questionId(*page), 0);
    auto stopped = std::async(std::launch::async, [&] { ch->stop(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(asked.get().has_value()); // the stop completed the question without an answer
}

TEST_F(ChannelPageTest, PacketsRefusedWhileTheServerCannotListen) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(config.lumora.port);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    auto ch = make();
    ASSERT_TRUE(ch->start());
    EXPECT_FALSE(ch->sendPacket("{}"));
    const Json lumora = ch->status().get("lumora");
    EXPECT_FALSE(lumora.getBool("listening", true));
    EXPECT_NE(lumora.getString("error", "").find("cannot listen on port"), std::string::npos);

    ChannelConfig moved = config;
    moved.lumora.port = test::freePort();
    EXPECT_TRUE(ch->update(moved)); // a port change restarts the channel
    EXPECT_TRUE(ch->sendPacket("{}"));
    EXPECT_TRUE(ch->status().get("lumora").getBool("listening", false));
    ::close(blocker);
}

TEST_F(ChannelPageTest, PreviewAndSnapshotPages) {
    config.lumora.preview = true;
    auto ch = make();
    ASSERT_TRUE(ch->start());
    const std::string base = ch->pageUrl(config);
    auto preview = pages.page(config.id + "/preview");
    auto snapshot = pages.page(config.id + "/snapshot");
    ASSERT_TRUE(preview);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(preview->calls().at(0), "create " + base + "&preview=1");
    EXPECT_EQ(snapshot->calls().at(0), "create " + base + "&preview=1&snapshot=1");
    // The preview page's readiness is its own.
    preview->console("__lumora__:ready");
    const Json lumora = ch->status().get("lumora");
    EXPECT_TRUE(lumora.getBool("preview", false));
    EXPECT_TRUE(lumora.getBool("previewReady", false));
    EXPECT_FALSE(lumora.getBool("pageReady", true));
    // Scripts for all pages reach only the ready ones.
    EXPECT_TRUE(ch->reloadLayouts());
    EXPECT_EQ(preview->scripts(), std::vector<std::string>{"window.__lumora&&__lumora.reloadLayouts();"});
    EXPECT_TRUE(pages.page(config.id)->scripts().empty());
    const auto picture = test::decodeJpeg(ch->previewSnapshot(32, true));
    EXPECT_EQ(picture.width, 32);
    EXPECT_EQ(picture.height, 18);
}

// Output-clocked pages paint only for begin frames: the preview page gets
// the channel's ticks like the program page; the snapshot page paints only
// when a client's picture asks for it.
TEST_F(ChannelPageTest, OutputClockedPreviewPageFollowsTheTicks) {
    config.lumora.preview = true;
    config.externalBeginFrame = true;
    auto ch = make();
    ASSERT_TRUE(ch->start());
    auto program = pages.page(config.id);
    auto preview = pages.page(config.id + "/preview");
    auto snapshot = pages.page(config.id + "/snapshot");
    ASSERT_TRUE(program && preview && snapshot);
    EXPECT_TRUE(test::waitUntil([&] { return program->beginFrames.load() > 0 && preview->beginFrames.load() > 0; },
                                 10000));
    EXPECT_EQ(snapshot->beginFrames.load(), 0);
}

// A native view that notes the surface it was last shown from.
class SurfaceView : public capture::WindowPresenter {
public:
    bool isVisible() const override { return true; }
    void setGeometry(int, int, int, int, int, int) override {}
    bool setVisible(bool) override { return true; }
    std::uint64_t changeCount() const override { return 1; }
    void setBackground(float, float, float, bool) override {}
    bool present(capture::FrameSurface& surface, int) override {
        last.store(&surface);
        presents.fetch_add(1);
        return true;
    }
    std::atomic<capture::FrameSurface*> last{nullptr};
    std::atomic<int> presents{0};
};

// Outputs and views set to "preview" show the preview page, and outputs of it
// get silence of the program sound's length.
TEST_F(ChannelPageTest, PreviewOutputsShowThePreviewPage) {
    config.lumora.preview = true;
    OutputConfig onAir;
    onAir.id = "air";
    onAir.type = "ndi";
    OutputConfig preview = onAir;
    preview.id = "pv";
    preview.picture = "preview";
    config.outputs = {onAir, preview};
    auto ch = make();
    static const std::vector<float> tone(4000, 0.5f);
    std::shared_ptr<scanout::AudioFifo> fifo = ch->audioFifo();
    std::mutex madeMutex;
    std::map<std::string, test::FakeOutput*> made;
    parts.outputFactory = [&](const OutputConfig& o, const std::shared_ptr<capture::GpuContext>&) {
        auto out = std::make_unique<test::FakeOutput>(o.type);
        out->format = {scanout::PixelFormat::BGRA, false, false, 0.0f};
        if (o.id == "air") {
            // The page keeps the FIFO fed: one tick of tone per tick.
            out->onAudio = [fifo](const scanout::AudioBlock& block) {
                const float* channels[2] = {tone.data(), tone.data()};
                fifo->write(channels, 2, block.samplesPerChannel);
            };
        }
        std::lock_guard lock(madeMutex);
        made[o.id] = out.get();
        return std::unique_ptr<scanout::VideoOutput>(std::move(out));
    };
    ASSERT_TRUE(ch->start());
    auto previewPage = pages.page(config.id + "/preview");
    ASSERT_TRUE(previewPage);
    previewPage->invalidate(); // the preview page paints its grey picture
    auto view = std::make_shared<SurfaceView>();
    ch->setPresenters({{"preview", view}});

    test::FakeOutput* air = made.at("air");
    test::FakeOutput* pv = made.at("pv");
    constexpr std::uint32_t grey = 0x80808080u;
    const auto showsGrey = [](const std::vector<test::ReceivedFrame>& frames) {
        for (const auto& f : frames)
            if (f.firstPixel == grey) return true;
        return false;
    };
    const auto sounding = [](const std::vector<test::ReceivedAudio>& blocks) {
        for (const auto& b : blocks)
            if (!b.silent) return true;
        return false;
    };
    EXPECT_TRUE(test::waitUntil([&] { return showsGrey(pv->frames()) && sounding(air->audio()); }, 10000));
    EXPECT_TRUE(test::waitUntil([&] { return view->presents.load() > 0; }, 10000));
    const auto programSurface = ch->programSurfaceCopy();
    EXPECT_FALSE(showsGrey(air->frames()));
    const auto programSound = air->audio();
    const auto previewSound = pv->audio();
    const std::size_t blocks = std::min(programSound.size(), previewSound.size());
    ASSERT_GT(blocks, 0u);
    for (std::size_t i = 0; i < blocks; ++i) {
        EXPECT_TRUE(previewSound[i].silent) << i;
        EXPECT_EQ(previewSound[i].samples, programSound[i].samples) << i;
    }
    EXPECT_NE(view->last.load(), nullptr);
    EXPECT_NE(view->last.load(), programSurface.get());
}

// Media layers that record what the page sends them.
class RecordingLayers : public MediaLayerComposer {
public:
    bool compose(capture::FrameSurface&, int) override { return false; }
    void setVideoMode(const scanout::VideoMode&) override {}
    void reset() override {}
    Json status() const override { return Json{{"layers", Json(Json::Array{Json{{"key", "k1"}, {"state", "waiting"}}})}}; }
    void command(const std::string& json) override {
        std::lock_guard lock(mutex);
        commands.push_back(json);
    }
    void place(const std::string& json) override {
        std::lock_guard lock(mutex);
        placements.push_back(json);
    }
    std::mutex mutex;
    std::vector<std::string> commands, placements;
};

TEST_F(ChannelPageTest, MediaLayerWiring) {
    auto layers = std::make_shared<RecordingLayers>();
    parts.mediaLayersFactory = [layers](const std::string&, const scanout::VideoMode&, const std::filesystem::path&,
                                      std::string*) { return layers; };
    auto ch = make();
    auto page = startReady(*ch);
    ASSERT_TRUE(page);
    page->console("__lumora__:media:{\"op\":\"open\",\"key\":\"k1\"}");
    page->console("__lumora__:layers:[{\"key\":\"k1\"}]");
    {
        std::lock_guard lock(layers->mutex);
        EXPECT_EQ(layers->commands, std::vector<std::string>{"{\"op\":\"open\",\"key\":\"k1\"}"});
        EXPECT_EQ(layers->placements, std::vector<std::string>{"[{\"key\":\"k1\"}]"});
    }
    EXPECT_EQ(ch->status().get("lumora").get("media"), layers->status());

    ASSERT_TRUE(layers->onMediaEnded);
    layers->onMediaEnded("clip \"1\"");
    EXPECT_EQ(page->scripts().back(), "window.__lumora&&__lumora.mediaEnded(\"clip \\\"1\\\"\");");
    // Held past a stop, the callback no longer reaches a page.
    const auto ended = layers->onMediaEnded;
    ch->stop();
    page->clearScripts();
    ended("k1");
    EXPECT_TRUE(page->scripts().empty());
}

TEST_F(ChannelPageTest, PageHooks) {
    std::shared_ptr<capture::FrameSurface> surface = capture::createFrameSurface(gpu, 64, 36, false);
    auto page = std::make_shared<test::StubPage>(PageSettings{}, surface);
    auto hooks = makePageHooks(page, surface);
    hooks.executeJavaScript("a();");
    EXPECT_EQ(page->scripts(), std::vector<std::string>{"a();"});
    const std::uint64_t before = surface->frameCount();
    EXPECT_TRUE(hooks.renderFrames(5000));
    EXPECT_EQ(surface->frameCount(), before + 3);
    const auto picture = test::decodeJpeg(hooks.jpeg(32));
    EXPECT_EQ(picture.width, 32);
    EXPECT_EQ(picture.height, 18);
    // A page that does not repaint: false once the time is up.
    page->repaints = false;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(hooks.renderFrames(40));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));

    // An output-clocked page is asked for real frames, not its old picture again.
    auto clocked = std::make_shared<test::StubPage>(PageSettings{}, surface);
    clocked->paintsOnBeginFrame = true;
    auto clockedHooks = makePageHooks(clocked, surface, true);
    const std::uint64_t clockedBefore = surface->frameCount();
    EXPECT_TRUE(clockedHooks.renderFrames(5000));
    EXPECT_EQ(clocked->beginFrames.load(), 3);
    EXPECT_EQ(surface->frameCount(), clockedBefore + 3);

    const auto none = makePageHooks(nullptr, surface);
    EXPECT_FALSE(none.executeJavaScript);
    EXPECT_FALSE(none.jpeg);
    EXPECT_FALSE(none.renderFrames);
}

} // namespace
