// RACE RESULT and Scory: one pass of six RACE RESULT queries and one of four
// Scory queries against the loopback stubs (each request also pays the HTTP
// call's 100 ms look, shown apart), reshaping a list of 10,000 rows (goal
// under 20 ms), and a hub "Changed" to the new value published (goal under
// 500 ms).
#include <qn/channel/DataSourceType.h>
#include <qn/channel/HttpCall.h>

#include "HttpPeerSupport.h"
#include "sources/raceresult/RaceResultClient.h"
#include "sources/zeitscore/ZeitScoreClient.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace {

using namespace qn::channel;
using qn::web::Json;
using Clock = std::chrono::steady_clock;

const HttpWait justWait = [](std::int64_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
};

void post(const std::string& url, const std::string& body) {
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.body = body;
    httpCall(call, justWait);
}

Json replies(Json body) { return Json(Json::Array{Json{{"status", 200}, {"body", std::move(body)}}}); }

void RaceResultPassOfSix(benchmark::State& state) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    test::PeerProcess stub({"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/raceresult_stub.py"}, true);
    const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
    post(base + "/_ctl/answers", Json{{"/_E/api/data/list", replies(Json::array())},
                                      {"/_E/api/data/count", replies(Json(3))},
                                      {"/_E/api/lists/create", replies(Json::object())},
                                      {"/_E/api/contests/get", replies(Json::array())},
                                      {"/_E/api/settings/getsettings", replies(Json::object())},
                                      {"/_E/api/ranks/get", replies(Json::array())}}
                                     .dump());
    DataSourceConfig::RaceResult s;
    s.online = false;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(stub.port());
    s.eventId = "E";
    std::vector<DataSourceConfig::RaceResult::Query> queries(6);
    const char* kinds[] = {"data", "count", "list", "contests", "settings", "get"};
    for (int i = 0; i < 6; ++i) queries[i].kind = kinds[i];
    queries[0].fields = {{"", "Bib"}};
    queries[2].list = "Online|Results";
    queries[4].names = {"EventName"};
    queries[5].path = "ranks/get";
    RaceResultClient client(s, justWait);
    for (auto _ : state) {
        for (const auto& q : queries) {
            std::string error;
            benchmark::DoNotOptimize(runRaceResultQuery(client, q, &error));
        }
    }
    state.counters["waitLookMsPerRequest"] = 100;
}
BENCHMARK(RaceResultPassOfSix)->Iterations(5)->Unit(benchmark::kMillisecond);

void ScoryPassOfFour(benchmark::State& state) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    test::PeerProcess stub({"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/zeitscore_stub.py"}, true);
    const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
    post(base + "/_ctl/answers", Json{{"/api/live/events/E/lists/12", replies(Json{{"items", Json::array()}})},
                                      {"/api/live/events/E/desk", replies(Json::object())},
                                      {"/api/live/events/E", replies(Json::object())},
                                      {"/api/live/events/E/athletes", replies(Json::array())}}
                                     .dump());
    DataSourceConfig::ZeitScore s;
    s.server = base;
    s.eventId = "E";
    std::vector<DataSourceConfig::ZeitScore::Query> queries(4);
    const char* kinds[] = {"list", "desk", "event", "athletes"};
    for (int i = 0; i < 4; ++i) queries[i].kind = kinds[i];
    queries[0].list = 12;
    queries[3].search = "1";
    ZeitScoreClient client(s, justWait);
    for (auto _ : state) {
        for (const auto& q : queries) {
            std::string error;
            benchmark::DoNotOptimize(client.runQuery(q, &error));
        }
    }
    state.counters["waitLookMsPerRequest"] = 100;
}
BENCHMARK(ScoryPassOfFour)->Iterations(5)->Unit(benchmark::kMillisecond);

void ReshapeTenThousandRows(benchmark::State& state) {
    Json columns = Json::array();
    for (const char* header : {"Rank", "Bib", "Name", "Club", "Time"}) columns.pushBack(Json{{"header", header}});
    Json items = Json::array();
    for (int i = 0; i < 10'000; ++i) {
        if (i % 100 == 0) items.pushBack(Json{{"group", true}, {"header", "Group " + std::to_string(i / 100)}, {"level", 1}});
        items.pushBack(Json{{"id", i},
                            {"cells", Json(Json::Array{Json(std::to_string(i + 1)), Json(std::to_string(100 + i)),
                                                       Json("Athlete " + std::to_string(i)), Json("Club"),
                                                       Json("1:02:03.4")})}});
    }
    const Json list{{"name", "Results"}, {"columns", columns}, {"items", items}};
    for (auto _ : state) benchmark::DoNotOptimize(zeitscore::reshapeList(list, 0));
}
BENCHMARK(ReshapeTenThousandRows)->Unit(benchmark::kMillisecond);

void HubChangedToValue(benchmark::State& state) {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    test::PeerProcess stub({"/usr/bin/python3", QN_SOURCE_DIR "/libs/channel/tests/zeitscore_stub.py"}, true);
    const std::string base = "http://127.0.0.1:" + std::to_string(stub.port());
    post(base + "/_ctl/answers", Json{{"/api/live/events/E/lists/12", replies(Json{{"items", Json::array()}})}}.dump());
    DataSourceConfig c;
    c.name = "ZS";
    c.type = "zeitscore";
    c.intervalSeconds = 3600;
    c.zeitScore.server = base;
    c.zeitScore.eventId = "E";
    DataSourceConfig::ZeitScore::Query q;
    q.name = "L";
    q.list = 12;
    c.zeitScore.queries = {q};
    std::atomic<int> values{0};
    std::string error;
    auto source = findDataSourceType("zeitscore")->make(c, [&](Json) { ++values; }, [](std::string, std::string) {}, &error);
    source->start();
    const auto waitFor = [&](int count) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (values.load() < count && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    waitFor(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // joined by now
    for (auto _ : state) {
        const int before = values.load();
        const auto start = Clock::now();
        post(base + "/_ctl/push", "{\"type\":1,\"target\":\"Changed\",\"arguments\":[{\"lists\":[12]}]}\x1e");
        waitFor(before + 1);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    source->stop();
}
BENCHMARK(HubChangedToValue)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
