// The RACE RESULT client, its queries and source against a stub of its API.
#include <gtest/gtest.h>

#include <thread>

#include "HttpPeerSupport.h"
#include "RunningSource.h"
#include "sources/raceresult/RaceResultClient.h"

#include <qn/channel/RaceResultOperations.h>

namespace qn::channel::test {
namespace {

using RR = DataSourceConfig::RaceResult;

// Sleeps for the whole time asked and returns true whatever happens, so the client's waits pass in
// real time in these tests.
const HttpWait justWait = [](std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
};

// Runs the Python stub as a process of its own and steers it over HTTP: answers() sets what a path
// replies, log() returns the requests it got. The tests below build on three rules. A path's
// replies are used in order and the last one repeats; answers() leaves the paths it doesn't name
// as they were; and answers() starts the log afresh.
class Stub {
public:
    // The script is run from the source tree, so both the interpreter and the checkout must be
    // there when the tests run.
    Stub() : peer({"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/raceresult_stub.py"}, true) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer.port()); }
    int port() const { return peer.port(); }
    // The map goes from request path to a list of replies. The assert returns from this helper
    // alone, not from the test that called it, so a test goes on after a failure here.
    void answers(const Json& map) {
        HttpCall call;
        call.method = "POST";
        call.url = base() + "/_ctl/answers";
        call.body = map.dump();
        ASSERT_EQ(httpCall(call, justWait).status, 204);
    }
    // A log that can't be parsed comes back as a null value instead of an exception.
    Json log() {
        HttpCall call;
        call.url = base() + "/_ctl/log";
        return Json::parse(httpCall(call, justWait).body).value_or(Json());
    }

private:
    PeerProcess peer;
};

// A string body is sent as plain text and not as a JSON string: reply(200, "42") is read by the
// client as the number 42, while "\"42\"" is read as a text.
Json reply(int status, Json body) { return Json{{"status", status}, {"body", std::move(body)}}; }
Json replies(std::initializer_list<Json> list) { return Json(Json::Array(list)); }

// Settings for the event E1 on the stub's port, good enough to pass checkSettings(). Tests that
// need bad settings change one field of these.
RR local(const Stub& stub) {
    RR s;
    s.online = false;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(stub.port());
    s.eventId = "E1";
    return s;
}

// Settings for the online service. The key holds an '&' on purpose: it shows whether the login
// encodes it. The address isn't part of the settings, so tests hand it to the client or set it for
// the schema call.
RR online() {
    RR s;
    s.online = true;
    s.eventId = "123";
    s.apiKey = "k&y";
    return s;
}

// Goes through the pure text helpers, which need no stub.
TEST(RaceResultText, Tables) {
    // Each run of other characters becomes one underscore, with none left at the ends: "[a] + [b]"
    // gives a_b. A name can't start with a digit or be empty, so index 2 puts Field3 in front of
    // 2024 and stands in alone for "+-*". The bytes of the é stay.
    const std::tuple<const char*, std::size_t, const char*> names[] = {
        {"Bib", 0, "Bib"},           {"DisplayName", 1, "DisplayName"}, {"Contest.Name", 2, "Contest_Name"},
        {"2024", 2, "Field3_2024"},  {"+-*", 2, "Field3"},              {"[a] + [b]", 0, "a_b"},
        {"__x", 0, "__x"},           {"T\xC3\xA9st!", 0, "T\xC3\xA9st"},
    };
    for (const auto& [expression, index, name] : names) EXPECT_EQ(dataFieldName(expression, index), name) << expression;

    // Contest 0 leaves the filter as it is. Otherwise the user's filter goes in parentheses, so
    // that an OR inside it can't reach past the contest condition.
    EXPECT_EQ(contestFilter("[Finished]", 0), "[Finished]");
    EXPECT_EQ(contestFilter("[Finished]", 2), "[Contest]=2 AND ([Finished])");
    EXPECT_EQ(contestFilter("", 3), "[Contest]=3");

    // The value is seconds since midnight, as a number or as digits in a text. 37800 is 10 * 3600
    // + 30 * 60, so 10:30:00. Fractions are cut off and whole days dropped: 90061 is 86400 + 3661,
    // which gives 01:01:01. Negative, missing and other values give an empty text.
    const std::pair<Json, const char*> times[] = {
        {Json(37800), "10:30:00"}, {Json("37800"), "10:30:00"}, {Json(37800.9), "10:30:00"},
        {Json(90061), "01:01:01"}, {Json(-1), ""},              {Json("10:30"), ""},
        {Json(""), ""},            {Json(), ""},                 {Json(3 * 86400 + 5), "00:00:05"},
    };
    for (const auto& [value, text] : times) EXPECT_EQ(startTimeText(value), text) << value.dump();

    // An empty "Error" doesn't count, so the search goes on to "error", which comes before
    // "Message". Text that isn't JSON is used itself, without the blanks in front and cut to 300
    // characters.
    EXPECT_EQ(answerErrorText(R"({"Error":"","error":"bad key","Message":"m"})"), "bad key");
    EXPECT_EQ(answerErrorText(R"({"message":"m"})"), "m");
    EXPECT_EQ(answerErrorText(" \r\n\tplain"), "plain");
    EXPECT_EQ(answerErrorText("  "), "(no text)");
    EXPECT_EQ(answerErrorText(std::string(400, 'x')), std::string(300, 'x'));
}

TEST(RaceResultClient, CheckSettings) {
    Stub stub;
    // One change to good settings and the message expected for it; an empty text means the
    // settings are usable.
    struct Case {
        std::function<void(RR&)> change;
        std::string text;
    };
    const Case cases[] = {
        {[](RR& s) { s.eventId = "E 1"; }, "no event (its number / ID)"},
        {[](RR& s) { s.eventId = "E.1"; }, "no event (its number / ID)"},
        {[](RR& s) { s.eventId = ""; }, "no event (its number / ID)"},
        {[](RR& s) { s.host = ""; }, "no RACE RESULT server (host)"},
        {[](RR& s) { s.online = true; }, "RACE RESULT online needs an API key (Account -> API keys)"},
        {[](RR&) {}, ""},
    };
    for (const auto& c : cases) {
        RR s = local(stub);
        c.change(s);
        RaceResultClient client(s, justWait);
        EXPECT_EQ(client.checkSettings(), c.text);
        std::string error;
        // call() has to refuse with the same text as checkSettings(). The usable settings are left
        // out here, since a call with them would reach the stub and the log checked below would no
        // longer be empty.
        if (!c.text.empty()) {
            EXPECT_FALSE(client.call("contests/get", &error));
            EXPECT_EQ(error, c.text);
        }
    }
    EXPECT_TRUE(stub.log().items().empty()); // nothing was sent
}

TEST(RaceResultClient, OnlineTokenOneRenewalThenTheError) {
    Stub stub;
    // The expected course is login (t1), data/count refused with 401, login again (t2), data/count
    // answered with 42. The 403 would be used by a third data/count, which the log of four
    // requests rules out.
    stub.answers(Json{{"/api/token/get", replies({reply(200, Json{{"access_token", "t1"}}),
                                                  reply(200, Json{{"access_token", "t2"}, {"token_type", "Tok"}})})},
                      {"/_123/api/data/count", replies({reply(401, "{}"), reply(200, "42"), reply(403, Json{{"Error", "expired"}})})}});
    RaceResultClient client(online(), justWait, stub.base());
    std::string error;
    const auto first = client.callJson("data/count", &error);
    ASSERT_TRUE(first) << error;
    EXPECT_EQ(*first, Json(42));
    Json log = stub.log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log.at(0).getString("path", ""), "/api/token/get");
    // An '&' sent as it is would end the form field and cut the key to "k".
    EXPECT_EQ(log.at(0).getString("body", ""), "apikey=k%26y");
    EXPECT_EQ(log.at(0).getString("contentType", ""), "application/x-www-form-urlencoded");
    // The first login answer has no token_type, so Bearer is used; the second one names Tok.
    EXPECT_EQ(log.at(1).getString("authorization", ""), "Bearer t1");
    EXPECT_EQ(log.at(2).getString("path", ""), "/api/token/get"); // after the 401
    EXPECT_EQ(log.at(3).getString("authorization", ""), "Tok t2");

    // Refused again after the one renewal: the error.
    stub.answers(Json{{"/_123/api/data/count", replies({reply(401, Json{{"Error", "bad token"}})})}});
    // The client still holds t2, so it asks without a login first. The single 401 reply repeats
    // for the second try, and the client gives up instead of logging in over and over.
    EXPECT_FALSE(client.callJson("data/count", &error));
    EXPECT_EQ(error, "401: bad token");
    EXPECT_EQ(stub.log().size(), 3u); // request, login, request
}

// Token and type go into a request header, where a line break would start a header of its own. The
// four answers are a break in the token, a break in the type, a token that is a number, and an
// answer that is no object.
TEST(RaceResultClient, ATokenWithAControlCharacterIsNoToken) {
    Stub stub;
    for (const Json& answer : {Json{{"access_token", "t\r\nX-Evil: 1"}}, Json{{"access_token", "t"}, {"token_type", "B\n"}},
                               Json{{"access_token", 7}}, Json("nope")}) {
        // Each round makes a new client, so no token is carried over. The log of one request shows
        // that contests/get wasn't sent after the bad login.
        stub.answers(Json{{"/api/token/get", replies({reply(200, answer)})}, {"/_123/api/contests/get", replies({reply(200, "[]")})}});
        RaceResultClient client(online(), justWait, stub.base());
        std::string error;
        EXPECT_FALSE(client.call("contests/get", &error)) << answer.dump();
        EXPECT_EQ(error, "Login at RACE RESULT: no token in the answer") << answer.dump();
        EXPECT_EQ(stub.log().size(), 1u) << answer.dump();
    }
}

// A local server gets pw in the address instead of a token in a header. It's joined with '&' when
// the path already has a query and with '?' when it has none.
TEST(RaceResultClient, LocalServerGetsPw) {
    Stub stub;
    stub.answers(Json{{"/_E1/api/data/count", replies({reply(200, "1")})}, {"/_E1/api/contests/get", replies({reply(200, "[]")})}});
    RaceResultClient client(local(stub), justWait);
    std::string error;
    ASSERT_TRUE(client.call("data/count?filter=x", &error)) << error;
    ASSERT_TRUE(client.call("contests/get", &error)) << error;
    const Json log = stub.log();
    const std::string pw(1, raceResultLocalPassword());
    EXPECT_EQ(log.at(0).getString("path", ""), "/_E1/api/data/count?filter=x&pw=" + pw);
    EXPECT_EQ(log.at(1).getString("path", ""), "/_E1/api/contests/get?pw=" + pw);
    // The default "x" makes the check fail if the log entry lacks the field, so an empty text
    // really means no header was sent.
    EXPECT_EQ(log.at(0).getString("authorization", "x"), "");
    EXPECT_EQ(client.describe(), "event E1 on 127.0.0.1:" + std::to_string(stub.port()));
}

// Runs each kind of query through one client: first the shape of the request and the answer, then
// the errors for queries that lack what their kind needs.
TEST(RaceResultQueries, Kinds) {
    Stub stub;
    Json rows = Json::array();
    // Rows hold four columns while the query asks for three; the fourth must not show up in the
    // table.
    for (int i = 1; i <= 10; ++i) rows.pushBack(Json(Json::Array{Json(i), Json("N" + std::to_string(i)), Json("C"), Json("extra")}));
    Json contests = Json(Json::Array{Json{{"ID", 1}, {"Name", "10K"}, {"StartTime", 36000}},
                                     Json{{"ID", 2}, {"Name", "5K"}, {"StartTime", 37800}}});
    // The two count replies are both texts, one per call: "42" is taken as a number, "4.2" isn't a
    // whole number and is refused.
    stub.answers(Json{{"/_E1/api/data/list", replies({reply(200, rows)})},
                      {"/_E1/api/data/count", replies({reply(200, "\"42\""), reply(200, "\"4.2\"")})},
                      {"/_E1/api/contests/get", replies({reply(200, contests)})},
                      {"/_E1/api/ranks/get", replies({reply(200, "[\"r\"]")})}});
    RaceResultClient client(local(stub), justWait);
    std::string error;

    RR::Query data;
    data.kind = "data";
    // With the first part empty, the column name is made from the expression, so Contest.Name
    // becomes Contest_Name.
    data.fields = {{"", "Bib"}, {"", "DisplayName"}, {"", "Contest.Name"}};
    data.reverse = true;
    data.limit = 3;
    data.contest = 2;
    const auto table = runRaceResultQuery(client, data, &error);
    ASSERT_TRUE(table) << error;
    // The order is turned round before the limit applies: 10 rows reversed and cut to 3 are 10, 9,
    // 8. The other way round would give 3, 2, 1.
    EXPECT_EQ(table->dump(), R"([{"Bib":10,"DisplayName":"N10","Contest_Name":"C"},{"Bib":9,"DisplayName":"N9","Contest_Name":"C"},{"Bib":8,"DisplayName":"N8","Contest_Name":"C"}])");
    // Neither the reversal nor the limit is in the request, so both are done on the rows after
    // they arrive.
    EXPECT_EQ(stub.log().at(0).getString("path", ""),
              "/_E1/api/data/list?fields=%5B%22Bib%22%2C%22DisplayName%22%2C%22Contest.Name%22%5D&filter=%5BContest%5D%3D2"
              "&listformat=JSON&pw=" + std::string(1, raceResultLocalPassword()));

    RR::Query count;
    count.kind = "count";
    EXPECT_EQ(runRaceResultQuery(client, count, &error), Json(42));
    EXPECT_FALSE(runRaceResultQuery(client, count, &error));
    EXPECT_EQ(error, "data/count didn't answer with a number");

    // The stub answers with both contests and the query picks by ID. StartTimeText isn't in the
    // answer; it's added from StartTime, 37800.
    RR::Query one;
    one.kind = "contests";
    one.contest = 2;
    const auto contest = runRaceResultQuery(client, one, &error);
    ASSERT_TRUE(contest) << error;
    EXPECT_EQ(contest->getString("Name", ""), "5K");
    EXPECT_EQ(contest->getString("StartTimeText", ""), "10:30:00");
    one.contest = 9;
    EXPECT_FALSE(runRaceResultQuery(client, one, &error));
    EXPECT_EQ(error, "the event has no contest 9");

    RR::Query get;
    get.kind = "get";
    // The leading /api/ is dropped, since the client puts it in itself; the request goes to
    // /_E1/api/ranks/get.
    get.path = "/api/ranks/get";
    EXPECT_EQ(runRaceResultQuery(client, get, &error), Json(Json::Array{Json("r")}));

    // "/api/" counts as no path, as nothing is left once the prefix is gone.
    const std::pair<std::function<void(RR::Query&)>, const char*> refused[] = {
        {[](RR::Query& q) { q.kind = "data"; }, "no fields"},
        {[](RR::Query& q) { q.kind = "list"; }, "no list (its name, e.g. Online|Results)"},
        {[](RR::Query& q) { q.kind = "settings"; }, "no settings (names, e.g. EventName)"},
        {[](RR::Query& q) { q.kind = "get"; q.path = "/api/"; }, "no path (e.g. ranks/get)"},
        {[](RR::Query& q) { q.kind = "ranks"; }, "unknown kind 'ranks'"},
    };
    for (const auto& [make, text] : refused) {
        RR::Query q;
        make(q);
        EXPECT_FALSE(runRaceResultQuery(client, q, &error));
        EXPECT_EQ(error, text);
    }
}

// A failing query doesn't stop the ones after it: its place in the text is null, the others keep
// their results, and the error names the query.
TEST(RaceResultSource, OneFailingQueryOfThree) {
    Stub stub;
    stub.answers(Json{{"/_E1/api/data/count", replies({reply(200, "5")})},
                      {"/_E1/api/contests/get", replies({reply(500, Json{{"Message", "down"}})})},
                      {"/_E1/api/settings/getsettings", replies({reply(200, Json{{"EventName", "Run"}})})}});
    DataSourceConfig c;
    c.name = "RR";
    c.type = "raceresult";
    // An hour between rounds, so the value looked at comes from the first round.
    c.intervalSeconds = 3600;
    c.raceResult = local(stub);
    RR::Query a, b, d;
    a.name = "Count";
    a.kind = "count";
    b.name = "Contests";
    b.kind = "contests";
    d.name = "Event";
    d.kind = "settings";
    d.names = {"EventName"};
    c.raceResult.queries = {a, b, d};
    Running s(dataSourceConfigToJson(c).dump());
    const auto value = s.waitValue([](const Json&) { return true; });
    ASSERT_TRUE(value);
    EXPECT_FALSE(value->getBool("ok", true));
    EXPECT_EQ(value->getString("error", ""), "Contests: 500: down");
    EXPECT_EQ(value->getString("text", ""), R"({"Count":5,"Contests":null,"Event":{"EventName":"Run"}})");
    EXPECT_EQ(s.statusesNow().front().second, "Asking event E1 on 127.0.0.1:" + std::to_string(stub.port()));
}

// Bad settings show up as a waiting status with the message of checkSettings().
TEST(RaceResultSource, UnusableSettingsWaitAndSendNothing) {
    Stub stub;
    DataSourceConfig c;
    c.name = "RR";
    c.type = "raceresult";
    c.raceResult = local(stub);
    c.raceResult.eventId = "E 1";
    Running s(dataSourceConfigToJson(c).dump());
    ASSERT_TRUE(s.waitStatus("waiting", "no event (its number / ID)"));
    // Stopped before looking, so that neither a value nor a request can still arrive after the
    // checks.
    s.stop();
    EXPECT_TRUE(s.valuesNow().empty());
    EXPECT_TRUE(stub.log().items().empty());
}

// The schema is put together from several requests, and a part that fails goes into "errors" while
// the rest is kept. The list names come from multirequest here because lists/names answers 404; as
// that works, "errors" has no entry for the lists.
TEST(RaceResultSchema, AKeyThatMayNotReadSettingsAndListsFromMultirequest) {
    Stub stub;
    stub.answers(Json{
        {"/api/token/get", replies({reply(200, Json{{"access_token", "t"}})})},
        {"/_123/api/settings/getsettings", replies({reply(200, Json{{"Error", "no right"}})})},
        {"/_123/api/contests/get", replies({reply(200, Json(Json::Array{Json{{"ID", 1}, {"StartTime", 37800}}}))})},
        {"/_123/api/ranks/get", replies({reply(200, "[]")})},
        {"/_123/api/results/get", replies({reply(200, "[{\"Name\":\"Time\"}]")})},
        {"/_123/api/timingpoints/get", replies({reply(500, "down")})},
        {"/_123/api/lists/names", replies({reply(404, "{}")})},
        {"/_123/api/multirequest", replies({reply(200, Json{{"listNames", Json(Json::Array{Json("A")})}, {"LISTNAMES", Json(Json::Array{Json("B")})}})})},
    });
    // The event's settings answer 200 with an error object: no object of
    // settings, yet the schema still goes on.
    stub.answers(Json{{"/_123/api/settings/getsettings", replies({reply(403, Json{{"Error", "no right"}})})}});
    // The address is kept outside the settings and outlasts the call. It's reset before the first
    // ASSERT, because an assert that fails returns at once and would leave later tests with this
    // stub's address.
    setRaceResultOnlineBaseUrlForTests(stub.base());
    std::string error;
    const Json schema = raceResultSchema(online(), &error);
    setRaceResultOnlineBaseUrlForTests("");
    ASSERT_FALSE(schema.isNull()) << error;
    std::vector<std::string> keys;
    for (const auto& [key, value] : schema.members()) keys.push_back(key);
    // Parts that failed have no key at all, while the empty list of ranks/get still gives
    // "rankings".
    EXPECT_EQ(keys, (std::vector<std::string>{"contests", "rankings", "results", "lists", "errors"}));
    EXPECT_EQ(schema.get("contests").at(0).getString("StartTimeText", ""), "10:30:00");
    EXPECT_EQ(schema.get("lists"), Json(Json::Array{Json("B")})); // the last of any case
    EXPECT_EQ(schema.get("errors").dump(), R"({"event":"403: no right","timingPoints":"500: down"})");
    bool probed = false;
    const Json log = stub.log();
    // The whole log is searched, so the test doesn't depend on when the request is sent among the
    // others.
    for (const auto& request : log.items())
        probed |= request.getString("path", "") == "/_123/api/multirequest" && request.getString("body", "") == R"(["ListNames"])" &&
                  request.getString("contentType", "") == "text/plain";
    EXPECT_TRUE(probed);
}

// With no part answered there is no schema. The error is the one from contests/get and not the one
// from the settings, which is why the two texts differ.
TEST(RaceResultSchema, AnEventThatDoesNotAnswerAtAll) {
    Stub stub;
    stub.answers(Json{{"/_E1/api/settings/getsettings", replies({reply(404, Json{{"Error", "no event"}})})},
                      {"/_E1/api/contests/get", replies({reply(404, Json{{"Error", "no such event"}})})}});
    std::string error;
    EXPECT_TRUE(raceResultSchema(local(stub), &error).isNull());
    EXPECT_EQ(error, "404: no such event");
}

TEST(RaceResultWebhook, BodyAndId) {
    Stub stub;
    std::string error;
    struct Case {
        Json answer;
        std::int64_t id;
    };
    // The ID is taken from the first element of a list or from a plain number. An answer without
    // one gives 0, which still counts as created; a failure is an empty result.
    for (const Case& c : {Case{Json(Json::Array{Json(17)}), 17}, Case{Json::object(), 0}, Case{Json(23), 23}}) {
        stub.answers(Json{{"/_E1/api/webhooks/save", replies({reply(200, c.answer)})}});
        const auto id = createRaceResultWebhook(local(stub), "Lumora RR", "http://10.0.0.5:8080/api/sources/RR/refresh", 2, &error);
        ASSERT_TRUE(id) << error;
        EXPECT_EQ(*id, c.id) << c.answer.dump();
    }
    // Each answers() call restarts the log, so this is the request of the last round.
    const Json request = stub.log().at(0);
    EXPECT_EQ(request.getString("method", ""), "POST");
    EXPECT_EQ(request.getString("contentType", ""), "application/json");
    EXPECT_EQ(request.getString("body", ""),
              R"([{"ID":0,"Disabled":false,"Name":"Lumora RR","Type":2,"URL":"http://10.0.0.5:8080/api/sources/RR/refresh","Fields":[],"Filter":"","OrderPos":0}])");
    EXPECT_FALSE(createRaceResultWebhook(local(stub), "x", "ftp://host/", 2, &error));
    EXPECT_EQ(error, "the URL must start with http:// or https://");
}

} // namespace
} // namespace qn::channel::test
