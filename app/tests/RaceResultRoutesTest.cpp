// The RACE RESULT editor routes against a stub of RACE RESULT's API.
#include "AppTestSupport.h"

#include <gtest/gtest.h>

#include <qn/channel/HttpCall.h>
#include <qn/channel/RaceResultOperations.h>

#include "HttpPeerSupport.h"

namespace lumoranative::test {
namespace {

using qn::channel::test::PeerProcess;

class RaceResultRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("no_proxy", "127.0.0.1,localhost", 1);
        ASSERT_GT(stub.port(), 0);
        ASSERT_TRUE(f.start());
        qn::channel::setRaceResultOnlineBaseUrlForTests(base());
    }
    void TearDown() override { qn::channel::setRaceResultOnlineBaseUrlForTests(""); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(stub.port()); }
    void answers(const Json& map) {
        qn::channel::HttpCall call;
        call.method = "POST";
        call.url = base() + "/_ctl/answers";
        call.body = map.dump();
        ASSERT_EQ(qn::channel::httpCall(call, [](std::int64_t) { return true; }).status, 204);
    }
    Json log() {
        qn::channel::HttpCall call;
        call.url = base() + "/_ctl/log";
        return Json::parse(qn::channel::httpCall(call, [](std::int64_t) { return true; }).body).value_or(Json());
    }
    CurlAnswer post(const std::string& path, const Json& body) {
        const std::string text = body.dump();
        return f.call("POST", path, &text);
    }

    PeerProcess stub{{"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/raceresult_stub.py"}, true};
    AppFixture f;
};

Json reply(int status, Json body) { return Json(Json::Array{Json{{"status", status}, {"body", std::move(body)}}}); }

TEST_F(RaceResultRoutesTest, SettingsFromTheBody) {
    const std::pair<Json, std::string> refused[] = {
        {Json::object(), "the body needs \"raceResult\""},
        {Json{{"raceResult", "x"}}, "the body needs \"raceResult\""},
        {Json{{"raceResult", Json{{"online", false}, {"port", 0}}}},
         "source 'RaceResult': the port of the RACE RESULT server must be 1..65535"},
    };
    for (const auto& [body, error] : refused)
        for (const char* path : {"/api/raceresult/schema", "/api/raceresult/webhook"}) {
            const auto answer = post(path, body);
            EXPECT_EQ(answer.status, 400) << path << body.dump();
            EXPECT_EQ(answer.json().getString("error", ""), error) << path << body.dump();
        }
}

TEST_F(RaceResultRoutesTest, TheStoredKeyAsksAndTheWebhookDefaults) {
    const std::string list = R"([{"name":"RR","type":"raceresult","enabled":false,)"
                             R"("raceResult":{"online":true,"eventId":"123","apiKey":"stored key"}}])";
    ASSERT_EQ(f.call("PUT", "/api/sources", &list).status, 200);
    answers(Json{{"/api/token/get", reply(200, Json{{"access_token", "t"}})},
                 {"/_123/api/contests/get", reply(200, Json::array())},
                 {"/_123/api/webhooks/save", reply(200, Json(Json::Array{Json(17)}))}});
    const Json connection{{"online", true}, {"eventId", "123"}, {"apiKey", ""}};
    const auto schema = post("/api/raceresult/schema", Json{{"raceResult", connection}, {"source", "RR"}});
    EXPECT_EQ(schema.status, 200) << schema.body;
    EXPECT_EQ(schema.json().get("contests"), Json::array());
    EXPECT_EQ(log().at(0).getString("body", ""), "apikey=stored%20key");
    EXPECT_EQ(schema.body.find("stored"), std::string::npos);

    const auto hook = post("/api/raceresult/webhook",
                           Json{{"raceResult", connection}, {"source", "RR"}, {"url", "http://10.1.1.1/api/sources/RR/refresh"}});
    ASSERT_EQ(hook.status, 200) << hook.body;
    EXPECT_EQ(hook.json().getInt("id", 0), 17);
    const Json requests = log();
    const Json save = requests.at(requests.size() - 1);
    EXPECT_NE(save.getString("body", "").find(R"("Name":"Lumora","Type":2,)"), std::string::npos) << save.dump();

    // Without a stored key or one in the body: the settings' own message.
    const auto none = post("/api/raceresult/schema", Json{{"raceResult", connection}, {"source", "Other"}});
    EXPECT_EQ(none.status, 502);
    EXPECT_EQ(none.json().getString("error", ""), "RACE RESULT online needs an API key (Account -> API keys)");
}

TEST_F(RaceResultRoutesTest, ZeitScoreSchemaRoute) {
    const int closed = freePort();
    const std::pair<Json, std::pair<int, std::string>> cases[] = {
        {Json::object(), {400, "the body needs \"zeitScore\""}},
        {Json{{"zeitScore", Json{{"server", "localhost:5080"}}}},
         {400, "source 'ZeitScore': the Scory server is an address with http:// or https://"}},
        {Json{{"zeitScore", Json{{"server", "http://127.0.0.1:" + std::to_string(closed)}}}},
         {502, "http://127.0.0.1:" + std::to_string(closed) + ": the connection was refused"}},
    };
    for (const auto& [body, expected] : cases) {
        const auto answer = post("/api/zeitscore/schema", body);
        EXPECT_EQ(answer.status, expected.first) << body.dump();
        EXPECT_EQ(answer.json().getString("error", ""), expected.second) << body.dump();
    }
}

} // namespace
} // namespace lumoranative::test
