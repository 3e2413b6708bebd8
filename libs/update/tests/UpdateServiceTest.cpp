/*
 * Drives UpdateService through its handlers, with a feed from a local host and hooks that record
 * notifications, saves and state changes. A check runs in the background after the handler has
 * answered, so tests wait for a save, a phase or a note before they look at the result. Most tests
 * put a feed on the host, trigger a check and compare the JSON or the notes. One replaces the
 * clock to test the daily rule, and the last goes through a real HTTP server.
 */
#include "qn/update/UpdateService.h"

#include "UpdateTestSupport.h"

#include <qn/test/TempFolder.h>
#include <qn/test/Wait.h>
#include <qn/web/HttpClient.h>

#include <gtest/gtest.h>

#include <mutex>
#include <unistd.h>
#include <vector>

using namespace qn::update;
using namespace qn::update::test;
using qn::web::HttpRequest;
using qn::web::Json;

namespace {

// The hooks can run on the service's own thread, hence the mutex around notes and the atomic
// counters. service is declared last and so destroyed first, before the members its hooks write
// to.
struct ServiceFixture : ::testing::Test {
    qn::test::TempFolder folder{"qn-update-service"};
    UpdateHost host{folder.path() / "host"};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> notes;
    std::atomic<int> saves{0}, changes{0};
    // The time a test may hand to the service; it moves only when the test sets it.
    std::atomic<std::int64_t> clockMs{0};
    std::unique_ptr<UpdateService> service;

    // Without a timing the service keeps its defaults. The installed version is fixed at 26.11.4,
    // so a feed has to offer something higher.
    void make(UpdateSettings settings, UpdateService::Timing timing = {}) {
        UpdateService::Options o{"LumoraNative", "Varnel Lumora Native", "26.11.4", folder.path() / "downloads"};
        UpdateService::Hooks h;
        h.notify = [this](const std::string& title, const std::string& text) {
            std::lock_guard lock(mutex);
            notes.emplace_back(title, text);
        };
        h.save = [this] { ++saves; };
        h.stateChanged = [this] { ++changes; };
        service = std::make_unique<UpdateService>(o, std::move(settings), std::move(h), std::move(timing));
    }
    UpdateSettings settingsWithFeed() {
        UpdateSettings s;
        s.feedUrl = host.url("/feed.xml");
        return s;
    }
    // Replaces the feed on the host, so the next check sees only this version. Calling it again
    // with the same version and another change log changes just the log.
    void offer(const std::string& version, const std::string& changelog = "") {
        host.put("feed.xml", "<Products><Product ProductId=\"LumoraNative\" Version=\"" + version +
                                 "\" Url=\"https://h/LumoraNativeSetup.exe\" ChangelogUrl=\"" + changelog +
                                 "\" /></Products>");
    }
    std::string phase() { return service->statusJson().getString("phase", ""); }
    std::size_t noteCount() {
        std::lock_guard lock(mutex);
        return notes.size();
    }
    // An automatic check through the updater, waited for.
    void checkAndWait(bool interactive) {
        // Read before the check starts: a quick check could otherwise save first, and the wait
        // would miss it.
        const auto savesBefore = saves.load();
        // checkNow can refuse for a moment, so it is tried again for up to 5 seconds. A failed
        // ASSERT leaves only this helper, and the test itself goes on.
        if (interactive) ASSERT_TRUE(qn::test::waitUntil([&] { return service->checkNow(); }, 5000));
        else ASSERT_EQ(service->handleCheck().status, 202);
        // The save marks the end of the check; a failed check saves too, as the test with the
        // garbage feed relies on.
        ASSERT_TRUE(qn::test::waitUntil([&] { return saves > savesBefore; }, 10'000));
    }
};

// The default address is this computer, so only tests of the address rule need to name another.
HttpRequest request(const std::string& body = "", const std::string& remote = "127.0.0.1") {
    HttpRequest r;
    r.body = body;
    r.remoteAddress = remote;
    return r;
}

} // namespace

TEST(UpdateSettings, ReadAndWritten) {
    // A text is not a boolean, so "yes" is ignored and the default, true, stays. The missing
    // "update" object gives defaults as well.
    const auto parsed = parseUpdateSettings(*Json::parse(R"({"checkForUpdates": "yes"})"));
    EXPECT_TRUE(parsed.checkForUpdates);
    EXPECT_EQ(parsed.feedUrl, builtinFeedUrl());
    EXPECT_EQ(parsed.lastCheck, 0);
    EXPECT_EQ(parsed.lastNotifiedVersion, "");
    // .invalid is a reserved top-level domain that does not resolve, so the built-in feed cannot
    // be reached by a test that forgets to set its own.
    EXPECT_NE(builtinFeedUrl().find(".invalid/api/softwareupdateservice/xml2"), std::string::npos);

    const auto empty = parseUpdateSettings(*Json::parse(R"({"checkForUpdates": false, "update": {"feedUrl": ""}})"));
    EXPECT_FALSE(empty.checkForUpdates);
    // An empty feed URL counts as not set.
    EXPECT_EQ(empty.feedUrl, builtinFeedUrl());
    Json root = Json::object();
    writeUpdateSettings(root, empty);
    // Comparing the whole text also pins the order of the keys and that empty signer fields are
    // not written.
    EXPECT_EQ(root.dump(), R"({"checkForUpdates":false,"update":{"feedUrl":")" + builtinFeedUrl() +
                               R"(","lastCheck":0,"lastNotifiedVersion":""}})");

    // The signer fields are written once they hold something, and reading them back gives the same
    // values.
    UpdateSettings signer;
    signer.signerCertificate = "/etc/lumora/signer.pem";
    signer.signerName = "Varnel GmbH";
    signer.lastCheck = 5;
    Json again = Json::object();
    writeUpdateSettings(again, signer);
    const auto back = parseUpdateSettings(again);
    EXPECT_EQ(back.signerCertificate, "/etc/lumora/signer.pem");
    EXPECT_EQ(back.signerName, "Varnel GmbH");
    EXPECT_EQ(back.lastCheck, 5);
}

TEST_F(ServiceFixture, PatchCases) {
    make(settingsWithFeed());
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    // An empty body counts as an empty object. An array is valid JSON but still refused, with the
    // same opening as a text that does not parse.
    const Case cases[] = {
        {"", 200, ""},
        {"{}", 200, ""},
        {R"({"automatic": "no"})", 400, "automatic must be true or false"},
        {"[1]", 400, "invalid JSON: "},
        {"{nope", 400, "invalid JSON: "},
    };
    for (const Case& c : cases) {
        const auto answer = service->handlePatch(request(c.body));
        EXPECT_EQ(answer.status, c.status) << c.body;
        const auto json = Json::parse(answer.body);
        ASSERT_TRUE(json) << answer.body;
        if (c.status == 200) EXPECT_TRUE(json->getBool("automatic", false));
        else EXPECT_EQ(json->getString("error", "").rfind(c.error, 0), 0u) << answer.body;
    }
    // The array did parse, so there is no parser message to follow the colon.
    EXPECT_EQ(service->handlePatch(request("[1]")).body, R"({"error":"invalid JSON: "})");
    // Neither the refused bodies nor the accepted ones that change nothing may cause a save.
    EXPECT_EQ(saves, 0);
    const auto off = service->handlePatch(request(R"({"automatic": false})"));
    EXPECT_EQ(off.status, 200);
    EXPECT_FALSE(Json::parse(off.body)->getBool("automatic", true));
    EXPECT_FALSE(service->settings().checkForUpdates);
    EXPECT_EQ(saves, 1);
    // A single change is reported once; the earlier requests reported none.
    EXPECT_EQ(changes, 1);
}

TEST_F(ServiceFixture, TheStateDocument) {
    make(settingsWithFeed());
    // Compared as text, so a renamed, added or moved field fails here before a page that reads it
    // breaks.
    EXPECT_EQ(service->statusJson().dump(),
              R"({"supported":true,"current":"26.11.4","phase":"idle","offer":null,"received":0,"total":0,"error":"","lastCheck":0,"automatic":true})");
}

TEST_F(ServiceFixture, InstallOnlyFromThisComputer) {
    make(settingsWithFeed());
    for (const char* remote : {"192.168.1.20", "10.0.0.1", "::ffff:192.168.1.2", "128.0.0.1"}) {
        const auto answer = service->handleInstall(request("", remote));
        EXPECT_EQ(answer.status, 403) << remote;
        EXPECT_EQ(answer.body, R"({"error":"only from a browser on this computer"})");
    }
    // All of 127.x.x.x counts as this computer, as does its IPv6 form.
    for (const char* remote : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) {
        const auto answer = service->handleInstall(request("", remote));
        EXPECT_EQ(answer.status, 409) << remote; // past the address test: no offer
        EXPECT_EQ(answer.body, R"({"error":"no update to install, or one is being downloaded"})");
    }
}

TEST_F(ServiceFixture, ChangelogAnswers) {
    host.put("log.txt", "What is new: everything");
    make(settingsWithFeed());
    // Before the first check there is no offer, and so no log to fetch.
    EXPECT_EQ(service->handleChangelog().status, 404);
    host.put("feed.xml", "<Products></Products>");
    checkAndWait(true);
    EXPECT_EQ(phase(), "upToDate");
    EXPECT_EQ(service->handleChangelog().body, R"({"error":"no change log"})");

    // The feed parser does not judge the log's URL, so the offer stands; the URL is refused only
    // when the log is asked for.
    offer("27.0", "ftp://h/log.txt");
    checkAndWait(true);
    EXPECT_EQ(service->handleChangelog().status, 400);
    EXPECT_EQ(service->handleChangelog().body, R"({"error":"invalid change log URL"})");

    // The service fetches the log itself and returns it as plain text, whatever the host calls it.
    offer("27.0", host.url("/log.txt"));
    checkAndWait(true);
    const auto log = service->handleChangelog();
    EXPECT_EQ(log.status, 200);
    EXPECT_EQ(log.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(log.body, "What is new: everything");

    offer("27.0", host.url("/missing.txt"));
    checkAndWait(true);
    // The text of the failed download is passed on behind a prefix that says which request failed.
    EXPECT_EQ(service->handleChangelog().body, R"({"error":"change log: the server answered 404"})");
}

TEST_F(ServiceFixture, NotificationsAnnounceEachVersionOnce) {
    make(settingsWithFeed());
    offer("27.0");
    // 202 means only that the check was accepted; its result arrives later as a note.
    ASSERT_EQ(service->handleCheck().status, 202);
    ASSERT_TRUE(qn::test::waitUntil([&] { return noteCount() == 1; }, 10'000));
    // The route's check is interactive; automatic ones go through the updater.
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(notes[0].first, "Update available");
        EXPECT_EQ(notes[0].second, "Varnel Lumora Native 27.0 is available (installed: 26.11.4). Click to see what is "
                                   "new and install it.");
    }
    // Storing the version is what keeps a later automatic check from announcing it again.
    EXPECT_EQ(service->settings().lastNotifiedVersion, "27.0");
    EXPECT_GT(service->settings().lastCheck, 0);

    // A check the user asked for also reports that there is nothing new.
    host.put("feed.xml", "<Products></Products>");
    checkAndWait(true);
    ASSERT_TRUE(qn::test::waitUntil([&] { return noteCount() == 2; }, 5000));
    host.put("feed.xml", "garbage");
    // Kept for comparison: a failure must leave the old time in place, so that it does not put off
    // the next automatic check by a day.
    const auto lastCheck = service->settings().lastCheck;
    checkAndWait(true);
    ASSERT_TRUE(qn::test::waitUntil([&] { return noteCount() == 3; }, 5000));
    EXPECT_EQ(service->settings().lastCheck, lastCheck); // a failed check does not move it
    // Held to the end because notes is read directly. noteCount takes the same mutex and must not
    // be called from here on.
    std::lock_guard lock(mutex);
    EXPECT_EQ(notes[1], (std::pair<std::string, std::string>{"No update available",
                                                              "Varnel Lumora Native 26.11.4 is the latest version."}));
    EXPECT_EQ(notes[2], (std::pair<std::string, std::string>{"Update check failed",
                                                              "update check: the update feed is not a product list"}));
}

TEST_F(ServiceFixture, ThePeriodicRuleOnADrivenClock) {
    constexpr std::int64_t day = 86'400'000;
    // The last check lies 23 hours back and then exactly 24: the first is too early, the second is
    // due.
    for (const std::int64_t age : {day - 3'600'000, day}) {
        SCOPED_TRACE(age);
        offer("27.0");
        // The host keeps its log over both rounds, so it is removed to let an empty log mean that
        // this round sent nothing.
        fs::remove(folder.path() / "host" / "requests.log");
        UpdateSettings s = settingsWithFeed();
        s.lastCheck = 1'000'000'000'000;
        // Set before start, or the first round could run with a time of 0.
        clockMs = s.lastCheck + age;
        UpdateService::Timing t;
        // Waits of 20 ms let the rule be asked often, while the age of the last check comes from
        // the test's clock alone. The 200 ms below cover several such rounds.
        t.firstWaitMs = 20;
        t.periodMs = 20;
        t.nowMs = [this] { return clockMs.load(); };
        make(s, t);
        service->start();
        if (age < day) {
            // Several rounds pass without a check.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            EXPECT_EQ(phase(), "idle");
            EXPECT_EQ(host.requests(), "");
        } else {
            ASSERT_TRUE(qn::test::waitUntil([&] { return phase() == "available"; }, 10'000));
            // Automatic: announced once, and the same version again stays silent.
            ASSERT_TRUE(qn::test::waitUntil([&] { return noteCount() == 1; }, 5000));
            const auto seen = service->settings().lastCheck;
            // Makes the check due again. The feed still offers 27.0, so lastCheck moves but no
            // second note appears.
            clockMs = seen + day + 1;
            ASSERT_TRUE(qn::test::waitUntil([&] { return service->settings().lastCheck != seen; }, 10'000));
            EXPECT_EQ(noteCount(), 1u);
        }
        // Ends the background work before the next round changes feed and clock. make would build
        // the new service before dropping the old one, and both would run for a moment.
        service.reset();
    }
}

TEST_F(ServiceFixture, RoutesPassTheServersOriginRule) {
    make(settingsWithFeed());
    qn::web::HttpServer server;
    service->registerRoutes(server);
    bool listening = false;
    // Another process can take the port between finding and listening, so the pair is tried up to
    // 20 times.
    for (int attempt = 0; attempt < 20 && !listening; ++attempt) {
        // The start depends on the process number, so that tests running side by side seldom meet:
        // process 12345 starts at 42345.
        const auto port = server.findFreePort("127.0.0.1", static_cast<std::uint16_t>(42000 + ::getpid() % 4000), 200, {});
        listening = port && server.listen("127.0.0.1", *port);
    }
    ASSERT_TRUE(listening);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    // The body is valid and would switch the setting off, so the unchanged setting below shows
    // that the request was stopped before the service acted on it.
    const auto foreign = qn::web::httpRequest("PATCH", base + "/api/update", R"({"automatic": false})",
                                              {"Origin: http://evil.example", "Content-Type: application/json"}, 10);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_TRUE(service->settings().checkForUpdates);
    // The same request without an Origin header, as a program other than a browser sends it, is
    // let through.
    const auto plain = qn::web::httpRequest("PATCH", base + "/api/update", R"({"automatic": false})", {}, 10);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->status, 200);
    EXPECT_FALSE(service->settings().checkForUpdates);
    server.stop();
}
