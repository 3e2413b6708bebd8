// The Scory client, source and live hub against a stub Scory server.
#include <gtest/gtest.h>

#include <qn/channel/ZeitScoreSchema.h>

#include <climits>
#include <thread>

#include "HttpPeerSupport.h"
#include "RunningSource.h"
#include "sources/zeitscore/ZeitScoreClient.h"

namespace qn::channel {
bool changeAffects(const qn::web::Json& change, const std::vector<DataSourceConfig::ZeitScore::Query>& queries);
}

namespace qn::channel::test {
namespace {

using namespace zeitscore;
using ZS = DataSourceConfig::ZeitScore;
using Clock = std::chrono::steady_clock;

const HttpWait justWait = [](std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
};

class Stub {
public:
    Stub() : peer({"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/zeitscore_stub.py"}, true) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(peer.port()); }
    void post(const std::string& path, const std::string& body) {
        HttpCall call;
        call.method = "POST";
        call.url = base() + path;
        call.body = body;
        ASSERT_EQ(httpCall(call, justWait).status, 204);
    }
    void answers(const Json& map) { post("/_ctl/answers", map.dump()); }
    void hub(const Json& settings) { post("/_ctl/hub", settings.dump()); }
    void push(const std::string& messages) { post("/_ctl/push", messages); }
    Json log() {
        HttpCall call;
        call.url = base() + "/_ctl/log";
        return Json::parse(httpCall(call, justWait).body).value_or(Json());
    }
    std::vector<double> times(const std::string& path) {
        std::vector<double> out;
        const Json all = log();
        for (const auto& r : all.items())
            if (r.getString("path", "").rfind(path, 0) == 0) out.push_back(r.getDouble("time", 0));
        return out;
    }

private:
    PeerProcess peer;
};

Json replies(int status, Json body) { return Json(Json::Array{Json{{"status", status}, {"body", std::move(body)}}}); }

ZS settingsFor(const Stub& stub, const std::string& eventId = "E1") {
    ZS s;
    s.server = stub.base() + "/";
    s.eventId = eventId;
    return s;
}

ZS::Query query(const std::string& name, const std::string& kind) {
    ZS::Query q;
    q.name = name;
    q.kind = kind;
    return q;
}

TEST(ZeitScoreText, ColumnsAndLists) {
    std::set<std::string> taken{"Group", "Id", "Cells"};
    std::vector<std::string> names;
    const char* headers[] = {"Rank", "Bib", "Name", "Group", "", "1st", "Rank"};
    for (std::size_t i = 0; i < std::size(headers); ++i) names.push_back(columnMember(headers[i], i, taken));
    EXPECT_EQ(names, (std::vector<std::string>{"Rank", "Bib", "Name", "Group_2", "Field5", "Field6_1st", "Rank_2"}));

    Json items = Json::array();
    items.pushBack(Json{{"group", true}, {"header", "Men"}, {"level", 1}});
    for (int i = 1; i <= 3; ++i) items.pushBack(Json{{"cells", Json(Json::Array{Json(i), Json("A")})}, {"id", 10 + i}});
    items.pushBack(Json{{"group", true}, {"header", "Women"}, {"level", 1}});
    for (int i = 4; i <= 10; ++i) items.pushBack(Json{{"cells", Json(Json::Array{Json(i)})}, {"id", 2.6}});
    const Json list{{"name", "Results"}, {"title", "T"}, {"columns", Json(Json::Array{Json{{"header", "Rank"}, {"align", "right"}}, Json{{"header", "Name"}}})},
                    {"items", items}};
    const Json three = reshapeList(list, 3);
    EXPECT_EQ(three.getInt("Count", 0), 3);
    EXPECT_EQ(three.get("Groups").size(), 1u); // stopped before the second header
    EXPECT_EQ(three.get("Rows").at(0).dump(), R"({"Rank":"1","Name":"A","Group":"Men","Id":11,"Cells":["1","A"]})");
    EXPECT_EQ(three.get("Columns").at(0).dump(), R"({"Header":"Rank","Member":"Rank","Align":"right"})");
    const Json all = reshapeList(list, 0);
    EXPECT_EQ(all.getInt("Count", 0), 10);
    EXPECT_EQ(all.get("Groups").at(1).get("Rows").size(), 7u);
    EXPECT_EQ(all.get("Rows").at(9).dump(), R"({"Rank":"10","Name":"","Group":"Women","Id":3,"Cells":["10",""]})");
    Json bracket = list;
    bracket["isBracket"] = true;
    EXPECT_EQ(reshapeList(bracket, 0).getInt("Count", -1), 0);

    EXPECT_EQ(answerErrorText(R"({"Detail":"","TITLE":"Not Found"})"), "Not Found");
    EXPECT_EQ(jsonMemberCI(Json{{"serverNow", 1}, {"ServerNow", 2}}, "ServerNow"), Json(2));
    EXPECT_EQ(jsonMemberCI(Json{{"servernow", 1}}, "serverNow"), Json(1));
}

TEST(ZeitScoreText, DeskTimesStayAndNeverOverflow) {
    EXPECT_EQ(deskTimeText(1'700'000'000'000, 50'000, 40'000), "2023-11-14T22:13:19.000Z");
    EXPECT_FALSE(deskTimeText(1'700'000'000'000, LLONG_MAX, LLONG_MIN));
    EXPECT_FALSE(deskTimeText(1'700'000'000'000, LLONG_MIN, 1));
    EXPECT_FALSE(deskTimeText(LLONG_MIN, 0, LLONG_MIN / 2));
    EXPECT_FALSE(deskTimeText(0, LLONG_MAX, 0)); // before 1970

    ZeitScoreClient client(ZS{}, justWait);
    const auto desk = [](std::int64_t serverNow, Json start) {
        return Json{{"serverNow", serverNow},
                    {"onCourse", Json(Json::Array{Json{{"bib", 7}, {"start", start}, {"split", Json{{"timeOfDay", 9e300}}}}, Json(3)})}};
    };
    Json first = desk(1'000'000, Json(500'000));
    client.deskTimes(first, 1'700'000'000'000);
    Json second = desk(1'020'000, Json(500'000)); // the server's clock moved on by 2 ms
    client.deskTimes(second, 1'700'000'000'001);
    const Json& a = first.get("onCourse").at(0);
    EXPECT_EQ(a.getString("startedAt", ""), second.get("onCourse").at(0).getString("startedAt", "x"));
    EXPECT_FALSE(a.has("splitAt")); // no integer: left out
    EXPECT_EQ(first.get("onCourse").at(1), Json(3));
    Json extreme = desk(LLONG_MAX, Json(LLONG_MIN));
    client.deskTimes(extreme, 1'700'000'000'000);
    EXPECT_FALSE(extreme.get("onCourse").at(0).has("startedAt"));
}

TEST(ZeitScoreText, ChangeAffects) {
    ZS::Query list12 = query("L", "list");
    list12.list = 12;
    const std::vector<ZS::Query> listOnly{list12}, eventOnly{query("E", "event")}, deskOnly{query("D", "desk")},
        athletes{query("A", "athletes")};
    const Json lists12{{"lists", Json(Json::Array{Json(12)})}}, lists13{{"lists", Json(Json::Array{Json(13)})}};
    const Json structure{{"structure", true}}, desk{{"desk", true}};
    EXPECT_TRUE(changeAffects(lists12, listOnly));
    EXPECT_FALSE(changeAffects(lists13, listOnly));
    EXPECT_TRUE(changeAffects(lists13, athletes));
    EXPECT_TRUE(changeAffects(structure, eventOnly));
    EXPECT_FALSE(changeAffects(desk, eventOnly));
    EXPECT_TRUE(changeAffects(desk, deskOnly));
    EXPECT_TRUE(changeAffects(Json{{"Lists", Json(Json::Array{Json(12)})}}, listOnly));
}

TEST(ZeitScoreClientTest, PathsHintsAndLimits) {
    Stub stub;
    stub.answers(Json{{"/api/live/events/E1/lists/12", replies(404, Json{{"title", "Not Found"}})},
                      {"/api/live/events/E1", replies(404, "")},
                      {"/api/live/events/E1/athletes", replies(200, Json(Json::Array{Json(1), Json(2), Json(3), Json(4), Json(5)}))}});
    ZS s = settingsFor(stub);
    s.language = "de";
    ZeitScoreClient client(s, justWait);
    std::string error;
    ZS::Query get = query("G", "get");
    get.path = "//lists/12?format=json";
    EXPECT_FALSE(client.runQuery(get, &error));
    EXPECT_EQ(error, "404: Not Found - is the list Public?");
    EXPECT_FALSE(client.runQuery(query("Ev", "event"), &error));
    EXPECT_EQ(error, "404: (no text) - are the event's Public results on?");
    ZS::Query athletes = query("A", "athletes");
    athletes.search = "Anna B";
    athletes.limit = 1;
    EXPECT_EQ(client.runQuery(athletes, &error), Json(Json::Array{Json(1)}));
    const Json log = stub.log();
    EXPECT_EQ(log.at(0).getString("path", ""), "/api/live/events/E1/lists/12?format=json&lang=de");
    EXPECT_EQ(log.at(0).getString("accept", ""), "application/json");
    EXPECT_EQ(log.at(1).getString("path", ""), "/api/live/events/E1?lang=de");
    EXPECT_EQ(log.at(2).getString("path", ""), "/api/live/events/E1/athletes?q=Anna%20B&lang=de");

    const std::pair<ZS::Query, const char*> refused[] = {
        {query("L", "list"), "no list (its id: Load from event)"},
        {query("A", "athletes"), "no search (a bib or a name)"},
        {query("G", "get"), "no path (e.g. lists/12?format=json)"},
        {query("X", "ranks"), "unknown kind 'ranks'"},
    };
    for (const auto& [q, text] : refused) {
        EXPECT_FALSE(client.runQuery(q, &error));
        EXPECT_EQ(error, text);
    }
    ZS bad;
    bad.server = "localhost:5080";
    EXPECT_EQ(ZeitScoreClient(bad, justWait).problem(false), "no Scory server (http://host:port)");
    bad.server = "http://h";
    bad.eventId = "a/b";
    EXPECT_EQ(ZeitScoreClient(bad, justWait).problem(true), "no event (its id on the Scory server)");
}

TEST(ZeitScoreSchemaTest, EventsAndTheEvent) {
    Stub stub;
    stub.answers(Json{{"/api/live/events", replies(200, Json(Json::Array{Json{{"eventId", "E1"}}}))},
                      {"/api/live/events/E1", replies(200, Json{{"name", "Cup"}})}});
    std::string error;
    const Json both = zeitScoreSchema(settingsFor(stub), &error);
    EXPECT_EQ(both.dump(), R"({"events":[{"eventId":"E1"}],"event":{"name":"Cup"}})");
    const Json badId = zeitScoreSchema(settingsFor(stub, "a/b"), &error);
    EXPECT_EQ(badId.get("errors").dump(), R"({"event":"not an event id"})");
    ZS unreachable;
    unreachable.server = "http://127.0.0.1:" + std::to_string(freeTcpPort());
    EXPECT_TRUE(zeitScoreSchema(unreachable, &error).isNull());
    EXPECT_EQ(error, unreachable.server + ": the connection was refused");
}

DataSourceConfig sourceWith(const Stub& stub, std::vector<ZS::Query> queries) {
    DataSourceConfig c;
    c.name = "ZS";
    c.type = "zeitscore";
    c.intervalSeconds = 3600;
    c.zeitScore = settingsFor(stub);
    c.zeitScore.queries = std::move(queries);
    return c;
}

TEST(ZeitScoreHub, ChangedBringsANewPassAtOnce) {
    Stub stub;
    stub.answers(Json{{"/api/live/events/E1/lists/12", replies(200, Json{{"items", Json::array()}})}});
    stub.hub(Json{{"idOnly", true}});
    ZS::Query list12 = query("L", "list");
    list12.list = 12;
    qn::setLogLevel(qn::LogLevel::debug);
    LogLines lines;
    Running s(dataSourceConfigToJson(sourceWith(stub, {list12})).dump());
    ASSERT_TRUE(s.waitValue([](const Json&) { return true; }));
    ASSERT_TRUE(waitFor([&] { return lines.has("Scory ZS: listening to event E1"); }, 10000));
    const Json log = stub.log();
    bool joined = false;
    for (const auto& r : log.items())
        joined |= r.getString("body", "") == "{\"type\":1,\"invocationId\":\"1\",\"target\":\"Join\",\"arguments\":[\"E1\"]}\x1e" &&
                  r.getString("path", "") == "/hubs/live?id=tok%201";
    EXPECT_TRUE(joined);

    // Two messages and a trailing piece: the list 13 change is no concern,
    // the list 12 one is.
    const std::size_t before = s.valuesNow().size();
    stub.push("{\"type\":1,\"target\":\"Changed\",\"arguments\":[{\"lists\":[13]}]}\x1e{\"type\":6}\x1e{\"type\":1,\"targ");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(s.valuesNow().size(), before);
    stub.push("{\"type\":1,\"target\":\"Changed\",\"arguments\":[{\"lists\":[12],\"desk\":false}]}\x1e");
    EXPECT_TRUE(s.waitValue([](const Json&) { return true; }, before, 5000));

    // A stop during the long poll ends at once.
    const auto start = Clock::now();
    s.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(800));
    qn::setLogLevel(qn::LogLevel::info);
}

TEST(ZeitScoreHub, FailuresBackOff) {
    Stub stub;
    stub.answers(Json{{"/api/live/events/E1", replies(200, Json::object())}});
    stub.hub(Json{{"negotiate", 404}});
    qn::setLogLevel(qn::LogLevel::debug);
    LogLines lines;
    Running s(dataSourceConfigToJson(sourceWith(stub, {query("Ev", "event")})).dump());
    ASSERT_TRUE(waitFor([&] { return stub.times("/hubs/live/negotiate").size() >= 3; }, 12000));
    // Never sooner than the table; a loaded machine may be later.
    const auto t = stub.times("/hubs/live/negotiate");
    EXPECT_GE(t[1] - t[0], 1.95);
    EXPECT_LT(t[1] - t[0], 4.5);
    EXPECT_GE(t[2] - t[1], 4.95);
    EXPECT_LT(t[2] - t[1], 7.5);
    EXPECT_TRUE(lines.has("Scory ZS: no live hub (404)"));
    // The queries go on meanwhile.
    EXPECT_TRUE(s.waitValue([](const Json& v) { return v.getBool("ok", false); }));
    s.stop();
    qn::setLogLevel(qn::LogLevel::info);
}

TEST(ZeitScoreHub, AFailedJoinIsTriedAgainAfterTwoSeconds) {
    Stub stub;
    stub.answers(Json{{"/api/live/events/E1", replies(200, Json::object())}});
    stub.hub(Json{{"joinError", "no such event"}});
    qn::setLogLevel(qn::LogLevel::debug);
    LogLines lines;
    Running s(dataSourceConfigToJson(sourceWith(stub, {query("Ev", "event")})).dump());
    ASSERT_TRUE(waitFor([&] { return stub.times("/hubs/live/negotiate").size() >= 2; }, 8000));
    // From the last poll of the first connection (its join completion) to
    // the next negotiation.
    const auto t = stub.times("/hubs/live/negotiate");
    double lastPoll = 0;
    for (double at : stub.times("/hubs/live?id="))
        if (at < t[1]) lastPoll = at;
    EXPECT_GE(t[1] - lastPoll, 1.95);
    EXPECT_LT(t[1] - lastPoll, 4.5);
    EXPECT_TRUE(lines.has("Scory ZS: live results of event E1: no such event"));
    s.stop();
    qn::setLogLevel(qn::LogLevel::info);
}

} // namespace
} // namespace qn::channel::test
