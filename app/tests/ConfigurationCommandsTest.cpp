#include "AppTestSupport.h"

#include "lumoranative/ConfigurationDocument.h"
#include "lumoranative/JsonFiles.h"
#include "lumoranative/TextConversion.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

std::string errorOf(const CurlAnswer& a) { return a.json().getString("error", ""); }

std::string fileBody(const fs::path& path) {
    Json body = Json::object();
    body["file"] = path.string();
    return body.dump(-1);
}

// A document holding a channel name and one data source name.
fs::path writeDocument(const fs::path& path, const std::string& channelName) {
    Json doc = Json::object();
    doc["type"] = "lumoraNativeConfig";
    doc["channel"]["name"] = channelName;
    writeText(path, doc.dump(2));
    return path;
}

qn::web::HttpRequest request(const std::string& address, const std::string& body, const std::string& origin = "") {
    qn::web::HttpRequest r;
    r.method = "POST";
    r.remoteAddress = address;
    r.body = body;
    if (!origin.empty()) r.headers["origin"] = origin;
    return r;
}

std::string inUse(const AppFixture& f) { return f.app->configurationFile(); }

TEST(ConfigurationCommands, OpenOverTheApiAndItsRefusals) {
    AppFixture f;
    ASSERT_TRUE(f.start()) << f.app->startError();
    const fs::path show = writeDocument(f.folder.path() / "shows" / "A.LumoraNativeConfig", "Show A");
    const std::string before = inUse(f);

    const std::string openBody = fileBody(show);
    auto answer = f.call("POST", "/api/config/open", &openBody);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json()["configuration"].getString("file", ""), show.string());
    EXPECT_EQ(f.channel->config().name, "Show A");
    EXPECT_EQ(f.app->recentConfigurations().front(), show.string());

    writeText(f.folder.path() / "broken.LumoraNativeConfig", "{not json");
    writeText(f.folder.path() / "array.LumoraNativeConfig", "[1]");
    writeText(f.folder.path() / "empty.LumoraNativeConfig", R"({"version": 1, "app": "x"})");
    Json clash = Json::object();
    clash["channel"]["lumora"]["port"] = f.app->controlPort();
    writeText(f.folder.path() / "clash.LumoraNativeConfig", clash.dump(-1));
    struct Case {
        std::string file;
        int status;
        std::string error; // "*": any text
    };
    const std::vector<Case> cases = {
        {"missing.LumoraNativeConfig", 400, "the file is not there (any more)"},
        {"broken.LumoraNativeConfig", 400, "*"},
        {"array.LumoraNativeConfig", 400, "the file is not a Lumora Native configuration"},
        {"empty.LumoraNativeConfig", 400, "the file has no channel, data sources or graphics settings"},
        {"clash.LumoraNativeConfig", 409,
         "Lumora port " + std::to_string(f.app->controlPort()) + " is the port of this application's control server"},
    };
    for (const auto& c : cases) {
        const std::string body = fileBody(f.folder.path() / c.file);
        const auto a = f.call("POST", "/api/config/open", &body);
        EXPECT_EQ(a.status, c.status) << c.file << " " << a.body;
        if (c.error == "*") {
            EXPECT_FALSE(errorOf(a).empty()) << c.file;
        } else {
            EXPECT_EQ(errorOf(a), c.error) << c.file;
        }
        EXPECT_EQ(inUse(f), show.string()) << c.file;
    }
    EXPECT_EQ(f.channel->config().name, "Show A");
}

TEST(ConfigurationCommands, DeletedRecentFileLeavesTheList) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path a = writeDocument(f.folder.path() / "A.LumoraNativeConfig", "A");
    const fs::path b = writeDocument(f.folder.path() / "B.LumoraNativeConfig", "B");
    ASSERT_TRUE(f.app->openConfiguration(a).empty());
    ASSERT_TRUE(f.app->openConfiguration(b).empty());
    fs::remove(a);
    EXPECT_EQ(f.app->openConfiguration(a), "the file is not there (any more)");
    const auto recent = f.app->recentConfigurations();
    EXPECT_TRUE(std::none_of(recent.begin(), recent.end(), [&](const std::string& e) { return e == a.string(); }));
    EXPECT_EQ(inUse(f), b.string());
}

TEST(ConfigurationCommands, NineDocumentsKeepEightAndReopeningMovesToTheFront) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    std::vector<fs::path> docs;
    for (int i = 0; i < 9; ++i) {
        docs.push_back(writeDocument(f.folder.path() / ("D" + std::to_string(i) + ".LumoraNativeConfig"), "D"));
        ASSERT_TRUE(f.app->openConfiguration(docs.back()).empty());
    }
    auto recent = f.app->recentConfigurations();
    ASSERT_EQ(recent.size(), 8u);
    EXPECT_EQ(recent.front(), docs[8].string());
    EXPECT_EQ(recent.back(), docs[1].string());
    // Named with "." and ".." elements: still the same file.
    ASSERT_TRUE(f.app->openConfiguration(f.folder.path() / "." / "x" / ".." / "D3.LumoraNativeConfig").empty());
    recent = f.app->recentConfigurations();
    ASSERT_EQ(recent.size(), 8u);
    EXPECT_EQ(recent.front(), docs[3].string());
    EXPECT_EQ(std::count(recent.begin(), recent.end(), docs[3].string()), 1);
}

TEST(ConfigurationCommands, NewAddsTheExtensionAndWritesTheDocument) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path named = f.folder.path() / "shows" / "Evening";
    const std::string body = fileBody(named);
    const auto a = f.call("POST", "/api/config/new", &body);
    ASSERT_EQ(a.status, 200) << a.body;
    const fs::path expected = f.folder.path() / "shows" / "Evening.LumoraNativeConfig";
    EXPECT_EQ(inUse(f), expected.string());
    std::string error;
    const auto written = readJsonFile(expected, &error);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(written->getString("type", ""), "lumoraNativeConfig");

    // Another letter case of the extension is not the extension.
    const std::string lower = fileBody(f.folder.path() / "b.lumoranativeconfig");
    ASSERT_EQ(f.call("POST", "/api/config/new", &lower).status, 200);
    EXPECT_EQ(inUse(f), (f.folder.path() / "b.lumoranativeconfig.LumoraNativeConfig").string());
}

TEST(ConfigurationCommands, NewThatCannotBeWrittenIsAnErrorAndChangesNothing) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path show = writeDocument(f.folder.path() / "A.LumoraNativeConfig", "Show A");
    ASSERT_TRUE(f.app->openConfiguration(show).empty());
    const auto recentBefore = f.app->recentConfigurations();
    writeText(f.folder.path() / "plainfile", "x"); // a file where the folder would be
    const std::string body = fileBody(f.folder.path() / "plainfile" / "New.LumoraNativeConfig");
    LogMark mark;
    const auto a = f.call("POST", "/api/config/new", &body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(errorOf(a), "the file can't be written there");
    EXPECT_EQ(inUse(f), show.string());
    EXPECT_EQ(f.app->recentConfigurations(), recentBefore);
    EXPECT_EQ(f.channel->config().name, "Show A");
    EXPECT_TRUE(mark.has(qn::LogLevel::error, "The new configuration " + (f.folder.path() / "plainfile" /
                                                                            "New.LumoraNativeConfig").string() +
                                                   " could not be saved"));
}

TEST(ConfigurationCommands, SaveAsWritesTheCopyOrKeepsThePrevious) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path show = writeDocument(f.folder.path() / "A.LumoraNativeConfig", "Show A");
    ASSERT_TRUE(f.app->openConfiguration(show).empty());

    const std::string body = fileBody(f.folder.path() / "copies" / "B");
    const auto a = f.call("POST", "/api/config/save-as", &body);
    ASSERT_EQ(a.status, 200) << a.body;
    const fs::path copy = f.folder.path() / "copies" / "B.LumoraNativeConfig";
    EXPECT_EQ(inUse(f), copy.string());
    std::string error;
    const auto written = readJsonFile(copy, &error);
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(written->get("channel").getString("name", ""), "Show A");

    const auto recentBefore = f.app->recentConfigurations();
    writeText(f.folder.path() / "plainfile", "x");
    fs::remove(copy);
    const std::string bad = fileBody(f.folder.path() / "plainfile" / "C.LumoraNativeConfig");
    const auto refused = f.call("POST", "/api/config/save-as", &bad);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(errorOf(refused), "the file can't be written there");
    EXPECT_EQ(inUse(f), copy.string());
    EXPECT_EQ(f.app->recentConfigurations(), recentBefore);
    EXPECT_TRUE(fs::exists(copy)); // the document in use is written again
}

TEST(ConfigurationCommands, RemoteCallersOnlyReachRecentDocuments) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path a = writeDocument(f.folder.path() / "A.LumoraNativeConfig", "A");
    const fs::path b = writeDocument(f.folder.path() / "B.LumoraNativeConfig", "B");
    const fs::path other = writeDocument(f.folder.path() / "Other.LumoraNativeConfig", "Other");
    ASSERT_TRUE(f.app->openConfiguration(a).empty());
    ASSERT_TRUE(f.app->openConfiguration(b).empty());
    using C = Application::ConfigCommand;
    const std::string remote = "192.0.2.10";
    const std::string recentOnly = "only one of the recent configurations, from another computer";
    const std::string noDialog = "the file dialog is only for the computer Lumora Native runs on";
    struct Case {
        C command;
        std::string address, body, origin;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {C::open, remote, fileBody(a), "", 200, ""},
        {C::open, remote, fileBody(other), "", 403, recentOnly},
        {C::open, remote, "{}", "", 403, noDialog},
        {C::open, remote, R"({"dropped":"A.LumoraNativeConfig"})", "", 400,
         "drop the file on the window of Lumora Native (a browser doesn't tell where a dropped file is), or use Open"},
        {C::create, remote, fileBody(a), "", 403, recentOnly},
        {C::create, remote, "not json", "", 403, noDialog},
        {C::saveAs, remote, fileBody(b), "", 403, recentOnly},
        {C::saveAs, remote, "", "", 403, noDialog},
        {C::open, "127.0.0.1", fileBody(other), "http://evil.example", 403, recentOnly},
        {C::open, "127.0.0.1", fileBody(other), "", 200, ""},
    };
    for (const auto& c : cases) {
        const auto answer = f.app->configurationRoute(c.command, request(c.address, c.body, c.origin));
        EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
        if (!c.error.empty()) {
            EXPECT_EQ(Json::parse(answer.body).value_or(Json()).getString("error", ""), c.error);
        }
    }
    EXPECT_EQ(inUse(f), other.string());
}

// This test process has no display: a command that would open the file
// dialog says so instead of answering "cancelled"; naming the file still works.
TEST(ConfigurationCommands, WithoutADisplayTheFileDialogIsRefusedNotCancelled) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path a = writeDocument(f.folder.path() / "A.LumoraNativeConfig", "A");
    f.app->setDroppedFiles({a});
    const std::string noDisplay =
        "no display here: the file dialog cannot open on this computer; open a recent configuration instead";
    const std::string empty = "{}";
    const std::string bad = "{bad";
    const std::string dropped = R"({"dropped":"A.LumoraNativeConfig"})";
    const std::string named = fileBody(a);
    const std::string copy = fileBody(f.folder.path() / "copy");
    const std::string fresh = fileBody(f.folder.path() / "Fresh.LumoraNativeConfig");
    struct Case {
        std::string path;
        const std::string* body;
        int status;
    };
    const std::vector<Case> cases = {
        {"/api/config/open", &empty, 503},   {"/api/config/open", &bad, 503},     {"/api/config/new", &empty, 503},
        {"/api/config/save-as", &empty, 503}, {"/api/config/save-as", &dropped, 503},
        {"/api/config/open", &dropped, 200}, {"/api/config/open", &named, 200},   {"/api/config/save-as", &copy, 200},
        {"/api/config/new", &fresh, 200},
    };
    for (const auto& c : cases) {
        const auto answer = f.call("POST", c.path, c.body);
        EXPECT_EQ(answer.status, c.status) << c.path << " " << *c.body << " " << answer.body;
        EXPECT_FALSE(answer.json().has("cancelled")) << c.path << " " << *c.body;
        if (c.status == 503) {
            EXPECT_EQ(errorOf(answer), noDisplay) << c.path;
        }
    }
    EXPECT_EQ(inUse(f), (f.folder.path() / "Fresh.LumoraNativeConfig").string());
    EXPECT_TRUE(fs::exists(f.folder.path() / "copy.LumoraNativeConfig"));
}

TEST(ConfigurationCommands, DroppedFilesFirstMatchLocalOnly) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path first = writeDocument(f.folder.path() / "one" / "Show.LumoraNativeConfig", "One");
    const fs::path second = writeDocument(f.folder.path() / "two" / "Show.LumoraNativeConfig", "Two");
    f.app->setDroppedFiles({first, second});
    const std::string body = R"({"dropped":"Show.LumoraNativeConfig"})";
    const auto a = f.call("POST", "/api/config/open", &body);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(inUse(f), first.string());
    const std::string unknown = R"({"dropped":"Nope.LumoraNativeConfig"})";
    EXPECT_EQ(f.call("POST", "/api/config/open", &unknown).status, 400);
    // "dropped" means nothing to new and save as: the file is taken.
    const std::string saveBody = R"({"dropped":"Show.LumoraNativeConfig","file":")" +
                                 (f.folder.path() / "three" / "S").string() + "\"}";
    ASSERT_EQ(f.call("POST", "/api/config/save-as", &saveBody).status, 200);
    EXPECT_EQ(inUse(f), (f.folder.path() / "three" / "S.LumoraNativeConfig").string());
}

// The control UI asks for a dropped file as soon as it is dropped, while the
// window may still be finding its path: a drop on its way is waited for, up
// to a second. (A request that comes late finds the outcome at once: the
// answers hold either way.)
TEST(ConfigurationCommands, ADroppedNameWaitsForTheDropOnItsWay) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path late = writeDocument(f.folder.path() / "late" / "Late.LumoraNativeConfig", "Late");
    const std::string body = R"({"dropped":"Late.LumoraNativeConfig"})";
    const auto ask = [&] { return std::async(std::launch::async, [&] { return f.call("POST", "/api/config/open", &body); }); };

    f.app->setDropResolving(true);
    auto found = ask();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.app->setDroppedFiles({late});
    EXPECT_EQ(found.get().status, 200) << "the path came while the request waited";
    EXPECT_EQ(inUse(f), late.string());

    f.app->setDroppedFiles({});
    f.app->setDropResolving(true);
    auto none = ask();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.app->setDropResolving(false); // the drop brought no path
    EXPECT_EQ(none.get().status, 400);

    f.app->setDropResolving(true); // a drag that never drops
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask().get().status, 400);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << "it waited its second";
    EXPECT_EQ(inUse(f), late.string());
}

TEST(ConfigurationCommands, CommandsSendStatusAndRefuseWhileQuitting) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const fs::path show = writeDocument(f.folder.path() / "A.LumoraNativeConfig", "Show A");
    EventClient events(f.app->controlPort());
    auto first = events.next(5000);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "status");
    const std::string body = fileBody(show);
    ASSERT_EQ(f.call("POST", "/api/config/open", &body).status, 200);
    std::optional<Event> status;
    for (int i = 0; i < 5 && !status; ++i) {
        auto e = events.next(5000);
        if (!e) break;
        if (e->name == "status" && e->data.find("A.LumoraNativeConfig") != std::string::npos) status = e;
    }
    EXPECT_TRUE(status);

    f.app->requestQuit();
    for (const char* path : {"/api/config/open", "/api/config/new", "/api/config/save-as"}) {
        const auto a = f.call("POST", path, &body);
        EXPECT_EQ(a.status, 503) << path;
        EXPECT_EQ(errorOf(a), "shutting down");
    }
    EXPECT_EQ(f.app->openConfiguration(show), "Lumora Native is shutting down");
}

TEST(ConfigurationCommands, ImportOfOnlyGraphicsKeepsTheRest) {
    AppFixture f;
    ASSERT_TRUE(f.start());
    const std::string before = inUse(f);
    const std::string channelBefore = f.channel->config().name;
    writeText(f.folder.path() / "g.LumoraNativeConfig", R"({"graphics": {"folder": "Graphics"}})");
    LogMark mark;
    EXPECT_EQ(f.app->importConfigurationFile(f.folder.path() / "g.LumoraNativeConfig"), "");
    EXPECT_TRUE(mark.has(qn::LogLevel::info, "Configuration imported: graphics"));
    EXPECT_EQ(f.app->graphicsSettings().folder, (f.folder.path() / "Graphics").string());
    EXPECT_EQ(inUse(f), before);
    EXPECT_EQ(f.channel->config().name, channelBefore);

    writeText(f.folder.path() / "bad.LumoraNativeConfig", "[]");
    EXPECT_EQ(f.app->importConfigurationFile(f.folder.path() / "bad.LumoraNativeConfig"),
              "the file is not a Lumora Native configuration");
    EXPECT_EQ(f.app->importConfigurationFile(f.folder.path() / "none.LumoraNativeConfig"),
              "the file is not a Lumora Native configuration: the file can't be read");
}

// Start-up: the document named in config.json, its fallbacks, and the sample.
class StartupLoading : public ::testing::Test {
protected:
    std::unique_ptr<Application> load(const Json& config) {
        options.configPath = folder.path() / "config.json";
        if (!config.isNull()) writeText(options.configPath, config.dump(2));
        auto app = std::make_unique<Application>(options, makeFileSecretStore(folder.path() / "ai-key"));
        app->loadSettings();
        return app;
    }
    fs::path defaultDocument() const { return folder.path() / "Configurations" / "Default.LumoraNativeConfig"; }
    TempFolder folder;
    CommandLineOptions options;
};

TEST_F(StartupLoading, MissingDocumentIsCreatedByTheFirstSave) {
    LogMark mark;
    auto app = load(Json());
    EXPECT_TRUE(app->firstStart());
    EXPECT_EQ(app->configurationFile(), defaultDocument().string());
    EXPECT_TRUE(mark.has(qn::LogLevel::info, "The configuration " + defaultDocument().string() +
                                                 " is not there: it is saved from the settings in config.json"));
    app->save();
    EXPECT_TRUE(fs::exists(defaultDocument()));
    EXPECT_EQ(app->recentConfigurations().front(), defaultDocument().string());
}

TEST_F(StartupLoading, BrokenOtherDocumentFallsBackToTheDefault) {
    writeDocument(defaultDocument(), "From default");
    const fs::path other = folder.path() / "Other.LumoraNativeConfig";
    writeText(other, "[1, 2");
    Json config = Json::object();
    config["configuration"]["file"] = other.string();
    LogMark mark;
    auto app = load(config);
    EXPECT_EQ(app->configurationFile(), defaultDocument().string());
    EXPECT_EQ(app->configCopy().channel.name, "From default");
    bool logged = false;
    for (const auto& e : mark.since())
        logged |= e.level == qn::LogLevel::error && e.message.rfind("The configuration " + other.string() + " can't be used (", 0) == 0 &&
                  e.message.find("): using " + defaultDocument().string()) != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(StartupLoading, BrokenDefaultDocumentIsWrittenAgain) {
    writeText(defaultDocument(), "{broken");
    Json config = Json::object();
    config["configuration"]["file"] = defaultDocument().string();
    config["channel"]["name"] = "From config.json";
    auto app = load(config);
    EXPECT_EQ(app->configurationFile(), defaultDocument().string());
    app->save();
    std::string error;
    const auto doc = readJsonFile(defaultDocument(), &error);
    ASSERT_TRUE(doc) << error;
    EXPECT_EQ(doc->get("channel").getString("name", ""), "From config.json");
}

// A port given for this run is not the settings file's: the show's document
// stays in use although its Lumora port is that port.
TEST_F(StartupLoading, APortFromTheCommandLineDoesNotDiscardTheDocument) {
    const fs::path show = folder.path() / "Show.LumoraNativeConfig";
    Json doc = Json::object();
    doc["type"] = "lumoraNativeConfig";
    doc["channel"]["lumora"]["port"] = 47123;
    writeText(show, doc.dump(2));
    Json config = Json::object();
    config["port"] = 47100;
    config["configuration"]["file"] = show.string();
    options.port = 47123;
    LogMark mark;
    auto app = load(config);
    EXPECT_EQ(app->configurationFile(), show.string());
    EXPECT_EQ(app->configCopy().channel.lumora.port, 47123);
    EXPECT_EQ(app->controlPort(), 47123);
    EXPECT_FALSE(mark.anyAtLeast(qn::LogLevel::error));
}

TEST_F(StartupLoading, SampleProjectImportsWithItsStartLayout) {
    const fs::path sample = fs::path(QN_SOURCE_DIR) / "sample" / "NativeSample_1920x1080" /
                            "NativeSample_1920x1080.LumoraNativeConfig";
    auto app = load(Json());
    ASSERT_EQ(app->importConfigurationFile(sample), "");
    const ChannelConfig channel = app->configCopy().channel;
    EXPECT_EQ(channel.source, "lumora");
    EXPECT_EQ(channel.format, "1080p50");
    EXPECT_EQ(channel.lumora.folder, sample.parent_path().string());
    ASSERT_EQ(channel.lumora.startLayouts.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(sample.parent_path() / channel.lumora.startLayouts[0]));
    EXPECT_EQ(app->configurationFile(), defaultDocument().string()); // import keeps the document in use
}

} // namespace
} // namespace lumoranative::test
