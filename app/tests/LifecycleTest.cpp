#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "lumoranative/JsonFiles.h"

namespace lumoranative::test {
namespace {

using namespace std::chrono_literals;

// config.json for a start on a given port with the channel's client-program
// port and, when given, an enabled AMCP server.
Json settings(std::uint16_t port, std::uint16_t lumoraPort, std::optional<std::uint16_t> amcpPort = {}) {
    Json c = Json::object();
    c["bindAddress"] = "127.0.0.1";
    c["port"] = port;
    c["channel"]["lumora"]["port"] = lumoraPort;
    c["channel"]["autoStart"] = true;
    if (amcpPort) {
        c["graphics"]["amcp"]["enabled"] = true;
        c["graphics"]["amcp"]["port"] = *amcpPort;
    }
    return c;
}

int savedPort(const AppFixture& f) {
    return readJsonFile(f.folder.path() / "config.json", nullptr).value_or(Json()).getInt("port", 0);
}

TEST(PortWalk, BusyPortsAreSkippedAndTheChoiceIsSavedAndAnnounced) {
    const std::uint16_t base = freePort(6);
    ASSERT_NE(base, 0);
    BusyPort busy(base);
    ASSERT_TRUE(busy.ok());
    // base busy, base+1 the Lumora port, base+2 the AMCP port: base+3 it is
    // (or a later one, should a parallel test take it meanwhile).
    AppFixture f(settings(base, base + 1, static_cast<std::uint16_t>(base + 2)), false);
    LogMark mark;
    ASSERT_TRUE(f.start()) << f.app->startError();
    const std::uint16_t chosen = f.app->controlPort();
    EXPECT_GE(chosen, base + 3);
    EXPECT_LT(chosen, base + 20);
    EXPECT_EQ(savedPort(f), chosen);
    EXPECT_TRUE(mark.has(qn::LogLevel::warn,
                         fmt::format("Control server: port {} is used by another program, using port {} (saved)",
                                     base, chosen)));
    ASSERT_EQ(f.notes.size(), 1u);
    EXPECT_EQ(f.notes[0], fmt::format("Varnel Lumora Native|Port {} is used by another program: the control UI is "
                                      "on port {} now.",
                                      base, chosen));
    EXPECT_EQ(curl("GET", f.url("/api/status")).status, 200);
    EXPECT_EQ(f.channel->starts.load(), 1); // auto-start
}

TEST(PortWalk, TheConfiguredPortIsTriedFirstWithoutTheSkipRule) {
    const std::uint16_t base = freePort();
    AppFixture f(settings(base, base), false);
    LogMark mark;
    ASSERT_TRUE(f.start()) << f.app->startError();
    EXPECT_EQ(f.app->controlPort(), base);
    EXPECT_TRUE(f.notes.empty());
    // The channel then may not use it: logged, not started, start succeeds.
    EXPECT_TRUE(mark.has(qn::LogLevel::error,
                         fmt::format("Lumora port {} is the port of this application's control server: change the "
                                     "Lumora port in the settings",
                                     base)));
    EXPECT_EQ(f.channel->starts.load(), 0);
}

TEST(PortWalk, APortFromTheCommandLineIsTheOnlyCandidate) {
    TempFolder folder;
    const std::uint16_t busyPort = freePort();
    BusyPort busy(busyPort);
    ASSERT_TRUE(busy.ok());
    CommandLineOptions options;
    options.configPath = folder.path() / "config.json";
    options.bindAddress = "127.0.0.1";
    options.port = busyPort;
    Application app(options, makeFileSecretStore(folder.path() / "key"));
    app.loadSettings();
    EXPECT_FALSE(app.start());
    EXPECT_EQ(app.startError().rfind("Control server on port " + std::to_string(busyPort) + ": ", 0), 0u)
        << app.startError();
    app.stop(); // after a failed start: stops only what exists
}

TEST(PortWalk, NoFreeCandidateFailsTheStart) {
    // Another test can take one of the free ports before it is held here:
    // then another row is taken.
    std::uint16_t base = 0;
    std::vector<std::unique_ptr<BusyPort>> busy;
    for (int attempt = 0; attempt < 10 && busy.size() < 20; ++attempt) {
        busy.clear();
        base = freePort(20);
        for (int i = 0; i < 20; ++i) busy.push_back(std::make_unique<BusyPort>(static_cast<std::uint16_t>(base + i)));
        if (!std::all_of(busy.begin(), busy.end(), [](const auto& b) { return b->ok(); })) busy.clear();
    }
    ASSERT_EQ(busy.size(), 20u) << "twenty ports in a row held";
    AppFixture f(settings(base, 6610), false);
    EXPECT_FALSE(f.start());
    EXPECT_EQ(f.app->startError(),
              fmt::format("Control server: port {} and the ports after it are used by other programs", base));
}

TEST(Lifecycle, NoGpuDeviceFailsTheStart) {
    AppFixture f;
    f.app->gpuFactory = [](std::string* error) -> std::shared_ptr<qn::capture::GpuContext> {
        *error = "no device here";
        return nullptr;
    };
    EXPECT_FALSE(f.start());
    EXPECT_EQ(f.app->startError(), "No usable GPU device: no device here");
}

TEST(Lifecycle, FindChannelAndControlWindowPlacement) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    EXPECT_EQ(f.app->findChannel("main"), f.channel);
    EXPECT_EQ(f.app->findChannel("Main"), nullptr);
    EXPECT_EQ(f.app->findChannel(""), nullptr);

    // A changed placement reaches config.json within about a second, without
    // any event client; an unchanged one writes nothing.
    ControlWindowConfig placement{true, 10, 20, 800, 600, false};
    f.app->setControlWindowConfig(placement);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Json saved;
    while (std::chrono::steady_clock::now() < deadline) {
        saved = readJsonFile(f.folder.path() / "config.json", nullptr).value_or(Json());
        if (saved.get("controlWindow").getInt("width", 0) == 800) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(saved.get("controlWindow").getInt("width", 0), 800);
    const auto written = std::filesystem::last_write_time(f.folder.path() / "config.json");
    f.app->setControlWindowConfig(placement);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(std::filesystem::last_write_time(f.folder.path() / "config.json"), written);
}

TEST(Events, NewClientGetsStatusFirstThenRoundsPicturesAndShutdown) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    EventClient client(f.app->controlPort());
    auto first = client.next(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "status");
    EXPECT_EQ(first->data, f.call("GET", "/api/status").body);

    // Rounds bring "status" about every second while the client listens.
    auto round = client.next(3000);
    ASSERT_TRUE(round);
    EXPECT_EQ(round->name, "status");

    // Picture reports made while the status thread is busy (held in a
    // round here) become one event.
    ASSERT_TRUE(f.channel->holdNextReader(5000));
    for (int i = 0; i < 200; ++i) f.channel->hooks.picturesChanged();
    f.channel->release();
    int pictures = 0;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        auto e = client.next(200);
        if (!e) continue;
        if (e->name == "pictures") {
            ++pictures;
            EXPECT_EQ(e->data, R"([{"channel":"main"}])");
        }
    }
    EXPECT_EQ(pictures, 1);

    f.app->postToUi = [](std::function<void()>) {};
    f.app->requestQuit();
    f.app->requestQuit();
    std::optional<Event> shutdown;
    for (int i = 0; i < 5 && !shutdown; ++i)
        if (auto e = client.next(2000); e && e->name == "shutdown") shutdown = e;
    ASSERT_TRUE(shutdown);
    EXPECT_EQ(shutdown->data, R"({"reason":"Varnel Lumora Native was closed"})");
    // No more rounds once quitting began, and one shutdown only: neither
    // from the status thread nor from the update service's state changes.
    for (int i = 0; i < 20; ++i) f.channel->hooks.picturesChanged();
    f.app->checkForUpdatesNow();
    EXPECT_FALSE(client.next(1800));
}

TEST(Events, WithoutClientsNoStatusDocumentIsBuilt) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    std::this_thread::sleep_for(200ms);
    const int before = f.channel->configReads.load();
    std::this_thread::sleep_for(2500ms); // two rounds or more
    EXPECT_EQ(f.channel->configReads.load(), before);
    {
        EventClient client(f.app->controlPort());
        ASSERT_TRUE(client.next(3000)); // the first status
        ASSERT_TRUE(client.next(3000)); // a round's
    }
    EXPECT_GT(f.channel->configReads.load(), before + 1);
}

TEST(Events, StopSavesPendingChangesAndRepeatsHarmlessly) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    f.channel->hooks.configChanged();
    f.app->setControlWindowConfig(ControlWindowConfig{true, 1, 2, 300, 200, true});
    f.app->stop();
    const Json saved = readJsonFile(f.folder.path() / "config.json", nullptr).value_or(Json());
    EXPECT_EQ(saved.get("controlWindow").getInt("height", 0), 200);
    EXPECT_GE(f.channel->stops.load(), 1);
    f.app->stop();
    EXPECT_NE(curl("GET", f.url("/api/status")).status, 200);
}

} // namespace
} // namespace lumoranative::test
