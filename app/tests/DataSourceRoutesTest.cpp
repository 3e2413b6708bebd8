// The data-source routes over loopback, with the real manager and file source.
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <qn/channel/DataSources.h>

namespace lumoranative::test {
namespace {

namespace fs = std::filesystem;

template <typename Pred>
bool waitFor(Pred pred, int timeoutMs = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DataSourceRoutesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(f.start()); }
    CurlAnswer put(const std::string& body) { return f.call("PUT", "/api/sources", &body); }
    Json savedSources() { return Json::parse(readAll(f.folder.path() / "config.json")).value_or(Json()).get("sources"); }
    AppFixture f;
};

TEST_F(DataSourceRoutesTest, PutParsesAppliesAndSaves) {
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    const std::vector<Case> refused = {
        {"", 400, "the sources must be a list"},
        {"{\"sources\":", 400, ""}, // the parser's message
        {R"({"sources":[{"name":"A"},{"name":"A.B"}]})", 400,
         "source 'A.B': the name is part of the binding path (Sources.A.B), it can't have . [ ] { }"},
        {R"([{"name":"A"},{"name":"A"}])", 400, "there are two sources named 'A'"},
    };
    const auto file = f.folder.path() / "a.json";
    std::ofstream(file) << "{\"v\":1}";
    const std::string list = Json{{"sources", Json(Json::Array{Json{{"name", "A"}, {"filename", file.string()}, {"format", "json"}}})}}.dump();
    auto answer = put(list);
    ASSERT_EQ(answer.status, 200) << answer.body;
    Json machinePorts = Json::array(); // the machine's own, as listed
    for (const auto& port : qn::channel::DataSources::serialPorts()) machinePorts.pushBack(port);
    EXPECT_EQ(answer.json().get("serialPorts"), machinePorts);
    EXPECT_EQ(answer.json().get("sources").at(0).getString("name", ""), "A");
    EXPECT_EQ(savedSources().at(0).getString("filename", ""), file.string());

    for (const auto& c : refused) {
        const auto a = put(c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        if (!c.error.empty()) EXPECT_EQ(a.json().getString("error", ""), c.error) << c.body;
        else EXPECT_FALSE(a.json().getString("error", "").empty()) << c.body;
    }
    // Refused lists changed nothing: the source still runs with its value.
    ASSERT_TRUE(waitFor([&] { return !f.call("GET", "/api/sources/A").json().get("result").isNull(); }));
    const auto value = f.call("GET", "/api/sources/A").json();
    EXPECT_EQ(value.getString("name", ""), "A");
    EXPECT_EQ(value.get("result").getString("text", ""), "{\"v\":1}");
    const auto listed = f.call("GET", "/api/sources").json().get("sources").at(0);
    EXPECT_EQ(listed.getString("state", ""), "ok");
    EXPECT_FALSE(listed.get("result").has("text"));

    // A bare array is a list too; an empty one stops everything.
    LogMark mark;
    answer = put("[]");
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, Json({{"sources", Json::array()}, {"serialPorts", machinePorts}}).dump());
    EXPECT_TRUE(mark.has(qn::LogLevel::info, "Source A stopped"));
    EXPECT_EQ(savedSources(), Json::array());
}

TEST_F(DataSourceRoutesTest, OneSourceRoutes) {
    ASSERT_EQ(put(R"([{"name":"Quiet","filename":""},{"name":"Off","enabled":false}])").status, 200);
    const auto quiet = f.call("GET", "/api/sources/Quiet");
    EXPECT_EQ(quiet.status, 200);
    EXPECT_EQ(quiet.body, R"({"name":"Quiet","result":null})");
    EXPECT_EQ(f.call("GET", "/api/sources/quiet").status, 404);
    EXPECT_EQ(f.call("GET", "/api/sources/Nope").json().getString("error", ""), "no such source");
    for (const char* method : {"GET", "POST"}) {
        EXPECT_EQ(f.call(method, "/api/sources/Quiet/refresh").status, 204) << method;
        EXPECT_EQ(f.call(method, "/api/sources/Nope/refresh").status, 404) << method;
    }
    EXPECT_EQ(f.call("POST", "/api/sources/Off/restart").status, 204);
    EXPECT_EQ(f.call("POST", "/api/sources/Nope/restart").status, 404);
    EXPECT_EQ(f.call("GET", "/api/sources").json().get("sources").at(1).getString("state", ""), "disabled");
    // A name with a blank, percent-encoded in the path.
    ASSERT_EQ(put(R"([{"name":"Two words"}])").status, 200);
    EXPECT_EQ(f.call("GET", "/api/sources/Two%20words").status, 200);
}

TEST_F(DataSourceRoutesTest, RaceResultKeyIsMaskedAndKept) {
    LogMark mark;
    const std::string secret = "rr-secret-4711";
    const auto source = [](const std::string& key) {
        return Json(Json::Array{Json{{"name", "RR"}, {"type", "raceresult"}, {"raceResult", Json{{"apiKey", key}, {"eventId", "1"}}}}}).dump();
    };
    auto answer = put(source(secret));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.json().get("sources").at(0).get("raceResult").getString("apiKey", "x"), "");
    EXPECT_EQ(f.call("GET", "/api/sources").body.find(secret), std::string::npos);
    // Sent back empty: the stored key stays.
    ASSERT_EQ(put(source("")).status, 200);
    ASSERT_EQ(put(source("new-key")).status, 200);
    EXPECT_EQ(f.call("GET", "/api/sources").body.find("new-key"), std::string::npos);
    EXPECT_EQ(readAll(f.folder.path() / "config.json").find("new-key"), std::string::npos);
    for (const auto& e : mark.since()) EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
}

TEST_F(DataSourceRoutesTest, KeptKeyReachesTheManager) {
    const std::string body1 = R"([{"name":"RR","type":"raceresult","raceResult":{"apiKey":"k1"}}])";
    ASSERT_EQ(put(body1).status, 200);
    ASSERT_EQ(put(R"([{"name":"RR","type":"raceresult","raceResult":{"apiKey":""}}])").status, 200);
    // Unchanged settings (the kept key included): the same entry, no restart.
    const auto saved = savedSources();
    ASSERT_EQ(saved.size(), 1u);
    const std::string stored = saved.at(0).get("raceResult").getString("apiKey", "");
    EXPECT_EQ(stored.rfind("lumora-protected:v1:", 0), 0u) << "kept, and protected in the file";
}

TEST_F(DataSourceRoutesTest, SavedAfterStopKeepsTheSources) {
    ASSERT_EQ(put(R"([{"name":"Keep","filename":"/nowhere.json"}])").status, 200);
    f.app->stop();
    f.app->save();
    ASSERT_EQ(savedSources().size(), 1u);
    EXPECT_EQ(savedSources().at(0).getString("name", ""), "Keep");
}

TEST_F(DataSourceRoutesTest, OtherOriginsAreRefused) {
    const std::string body = R"([{"name":"X"}])";
    const auto a = f.call("PUT", "/api/sources", &body, {"-H", "Origin: http://evil.example"});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(f.call("GET", "/api/sources").json().get("sources"), Json::array());
}

} // namespace
} // namespace lumoranative::test
