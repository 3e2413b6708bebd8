#include <gtest/gtest.h>

#include <qn/channel/DataSourceType.h>

#include <atomic>
#include <condition_variable>
#include <map>

#include "DataSourceTestSupport.h"

namespace qn::channel::test {
namespace {

// Publishes one value per refresh; counts how often it was made and refreshed.
struct Record {
    std::mutex mutex;
    std::map<std::string, int> made, refreshed;
    int madeOf(const std::string& name) {
        std::lock_guard l(mutex);
        return made[name];
    }
    int refreshedOf(const std::string& name) {
        std::lock_guard l(mutex);
        return refreshed[name];
    }
};
Record record;

class ProbeSource final : public DataSources::Source {
public:
    using Source::Source;

protected:
    void run() override {
        int n = 0;
        while (sleepFor(1)) {
            if (!takeRefresh()) continue;
            {
                std::lock_guard l(record.mutex);
                ++record.refreshed[config.name];
            }
            auto value = result(true, "", std::chrono::steady_clock::now());
            value["n"] = ++n;
            onValue(std::move(value));
        }
    }
};

std::unique_ptr<DataSources::Source> makeProbe(DataSourceConfig c, DataSources::Source::ValueCallback v,
                                               DataSources::Source::StatusCallback s, std::string*) {
    {
        std::lock_guard l(record.mutex);
        ++record.made[c.name];
    }
    return std::make_unique<ProbeSource>(std::move(c), std::move(v), std::move(s));
}

const DataSourceType probeType{.type = "probe", .make = makeProbe};
const DataSourceType* probeLookup(std::string_view) { return &probeType; }

std::int64_t countOf(const DataSources& sources, const std::string& name) {
    return sources.value(name).getInt("count", 0);
}

// Asks the probe for one value and waits until it is stored.
bool publishOne(DataSources& sources, const std::string& name) {
    const auto before = countOf(sources, name);
    sources.refresh(name);
    return waitFor([&] { return countOf(sources, name) != before; });
}

Json stateOf(const DataSources& sources, const std::string& name) {
    const Json status = sources.status();
    for (const auto& s : status.items())
        if (s.getString("name", "") == name) return s;
    return Json();
}

TEST(DataSources, BurstDuringDeliveryArrivesAsOnePass) {
    std::mutex gateMutex;
    std::condition_variable gate;
    bool held = false, open = false;
    std::vector<Json> calls;
    // After what its subscriber uses: its notifier ends before they go.
    DataSources sources(probeLookup);
    sources.subscribe([&](const Json& changes) {
        std::unique_lock l(gateMutex);
        calls.push_back(changes);
        if (calls.size() == 1) {
            held = true;
            gate.notify_all();
            gate.wait_for(l, std::chrono::seconds(10), [&] { return open; });
        }
    });
    sources.apply({sourceConfig(R"({"name":"A"})"), sourceConfig(R"({"name":"B"})")});
    ASSERT_TRUE(publishOne(sources, "A"));
    {
        std::unique_lock l(gateMutex);
        ASSERT_TRUE(gate.wait_for(l, std::chrono::seconds(5), [&] { return held; }));
    }
    // The notifier is held in the first delivery: these two wait for one pass.
    ASSERT_TRUE(publishOne(sources, "A"));
    ASSERT_TRUE(publishOne(sources, "A"));
    {
        std::lock_guard l(gateMutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard l(gateMutex);
        return calls.size() >= 2;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard l(gateMutex);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].size(), 1u); // only the changed name
    EXPECT_EQ(calls[1].get("A").getInt("count", 0), 3);
    EXPECT_EQ(calls[1].get("A").getInt("n", 0), 3);
}

TEST(DataSources, CountsAcrossRestartAndApply) {
    DataSources sources(probeLookup);
    Deliveries seen(sources);
    sources.apply({sourceConfig(R"({"name":"C"})")});
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(publishOne(sources, "C"));
        EXPECT_EQ(countOf(sources, "C"), i);
    }
    EXPECT_TRUE(sources.restart("C"));
    ASSERT_TRUE(publishOne(sources, "C"));
    EXPECT_EQ(countOf(sources, "C"), 6);
    EXPECT_EQ(sources.value("C").getInt("n", 0), 1); // a new source object

    // Changed settings: a new entry, the value gone and the count anew.
    sources.apply({sourceConfig(R"({"name":"C","format":"json"})")});
    EXPECT_TRUE(sources.value("C").isNull());
    EXPECT_TRUE(waitFor([&] { return seen.saw("C", Json()); }));
    ASSERT_TRUE(publishOne(sources, "C"));
    EXPECT_EQ(countOf(sources, "C"), 1);
    EXPECT_FALSE(sources.restart("nope"));
    EXPECT_FALSE(sources.refresh("nope"));
    EXPECT_TRUE(sources.value("nope").isNull());
}

TEST(DataSources, SameListKeepsRunningAndRenameStopsTheOld) {
    DataSources sources(probeLookup);
    Deliveries seen(sources);
    sources.apply({sourceConfig(R"({"name":"Keep"})"), sourceConfig(R"({"name":"Old"})")});
    ASSERT_TRUE(publishOne(sources, "Keep"));
    ASSERT_TRUE(publishOne(sources, "Old"));
    const int keepMade = record.madeOf("Keep");
    {
        LogLines log;
        sources.apply({sourceConfig(R"({"name":"Keep"})"), sourceConfig(R"({"name":"Old"})")});
        EXPECT_TRUE(log.since().empty());
    }
    EXPECT_EQ(record.madeOf("Keep"), keepMade);
    // A member the type does not write is no change.
    sources.apply({sourceConfig(R"({"name":"Keep","url":"http://x"})"), sourceConfig(R"({"name":"Old"})")});
    EXPECT_EQ(record.madeOf("Keep"), keepMade);

    LogLines log;
    sources.apply({sourceConfig(R"({"name":"Keep"})"), sourceConfig(R"({"name":"New"})")});
    EXPECT_TRUE(log.has("Source Old stopped"));
    EXPECT_TRUE(log.has("Source New (file) started"));
    EXPECT_FALSE(log.has("Source Keep stopped"));
    EXPECT_TRUE(waitFor([&] { return seen.saw("Old", Json()); }));
    EXPECT_EQ(countOf(sources, "Keep"), 1);
    std::vector<std::string> names;
    for (const auto& c : sources.configs()) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Keep", "New"}));
}

TEST(DataSources, DisabledSourceDoesNotRun) {
    DataSources sources(probeLookup);
    sources.apply({sourceConfig(R"({"name":"Off","enabled":false})")});
    const auto s = stateOf(sources, "Off");
    EXPECT_EQ(s.getString("state", ""), "disabled");
    EXPECT_EQ(s.getString("message", "x"), "");
    EXPECT_TRUE(sources.refresh("Off"));
    EXPECT_TRUE(sources.restart("Off"));
    EXPECT_EQ(stateOf(sources, "Off").getString("state", ""), "disabled");
    EXPECT_EQ(record.madeOf("Off"), 0);
}

TEST(DataSources, RefreshOnTriggersOtherRaceResultAndScorySources) {
    DataSources sources(probeLookup);
    sources.apply({
        sourceConfig(R"({"name":"A"})"),
        sourceConfig(R"({"name":"R","type":"raceresult","raceResult":{"refreshOn":["A","R"]}})"),
        sourceConfig(R"({"name":"Z","type":"zeitscore","zeitScore":{"refreshOn":["A"]}})"),
        sourceConfig(R"({"name":"Zoff","type":"zeitscore","enabled":false,"zeitScore":{"refreshOn":["A"]}})"),
        sourceConfig(R"({"name":"F","type":"http","raceResult":{"refreshOn":["A"]}})"),
    });
    ASSERT_TRUE(publishOne(sources, "A"));
    EXPECT_TRUE(waitFor([&] { return countOf(sources, "R") == 1 && countOf(sources, "Z") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(record.refreshedOf("R"), 1); // its own value does not refresh it
    EXPECT_EQ(record.refreshedOf("F"), 0); // refreshOn belongs to RACE RESULT and Scory
    EXPECT_EQ(record.madeOf("Zoff"), 0);
}

TEST(DataSources, StopAllForgetsEverything) {
    DataSources sources(probeLookup);
    Deliveries seen(sources);
    sources.apply({sourceConfig(R"({"name":"S1"})"), sourceConfig(R"({"name":"S2"})")});
    ASSERT_TRUE(publishOne(sources, "S1"));
    ASSERT_TRUE(publishOne(sources, "S2"));
    sources.stopAll();
    EXPECT_EQ(sources.values(), Json::object());
    EXPECT_EQ(sources.status(), Json::array());
    EXPECT_TRUE(waitFor([&] { return seen.saw("S1", Json()) && seen.saw("S2", Json()); }));
    sources.stopAll(); // harmless again
}

std::unique_ptr<DataSources::Source> absentSource(DataSourceConfig, DataSources::Source::ValueCallback,
                                                  DataSources::Source::StatusCallback, std::string* error) {
    *error = "HTTP sources are not in this build yet";
    return nullptr;
}
const DataSourceType absentType{.type = "http", .make = absentSource};
const DataSourceType* absentLookup(std::string_view) { return &absentType; }

TEST(DataSources, TypesNotInThisBuildReportAnError) {
    DataSources sources(absentLookup);
    LogLines log;
    sources.apply({sourceConfig(R"({"name":"H","type":"http","url":"http://127.0.0.1:1/"})")});
    const auto s = stateOf(sources, "H");
    EXPECT_EQ(s.getString("state", ""), "error");
    EXPECT_EQ(s.getString("message", ""), "HTTP sources are not in this build yet");
    EXPECT_TRUE(log.has("Source H: HTTP sources are not in this build yet"));
    // Kept as it is by the same list: no second warning.
    LogLines again;
    sources.apply({sourceConfig(R"({"name":"H","type":"http","url":"http://127.0.0.1:1/"})")});
    EXPECT_TRUE(again.since().empty());
}

TEST(DataSources, UnsubscribedCallbackIsNotCalledAgain) {
    std::atomic<int> calls{0};
    DataSources sources(probeLookup);
    const int id = sources.subscribe([&](const Json&) { ++calls; });
    EXPECT_EQ(sources.subscribe([](const Json&) {}), id + 1);
    sources.apply({sourceConfig(R"({"name":"U"})")});
    ASSERT_TRUE(publishOne(sources, "U"));
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    sources.unsubscribe(id);
    sources.unsubscribe(12345);
    ASSERT_TRUE(publishOne(sources, "U"));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(calls.load(), 1);
}

// Reports what a source that retries reports: each step a status, or (empty
// state) a good value; then "done".
const std::vector<std::pair<std::string, std::string>> retryScript{
    {"error", "Unable to connect to h:1: the connection was refused - trying again"},
    {"waiting", "Connecting to h:1"},
    {"error", "Unable to connect to h:1: the connection was refused - trying again"},
    {"waiting", "Connecting to h:1"},
    {"error", "Unable to connect to h:1: no answer (timeout) - trying again"},
    {"waiting", "Connecting to h:1"},
    {"error", "Unable to connect to h:1: no answer (timeout) - trying again"},
    {"waiting", "Connected to h:1, no data yet"},
    {"", ""},
    {"error", "h:1 closed the connection - trying again"},
    {"waiting", "Connecting to h:1"},
    {"error", "h:1 closed the connection - trying again"},
    {"waiting", "Connected to h:1, no data yet"},
    {"ok", "Connected to h:1"},
    {"error", "h:1 closed the connection - trying again"},
    {"waiting", "done"},
};

class ScriptSource final : public DataSources::Source {
public:
    using Source::Source;

protected:
    void run() override {
        for (const auto& [state, message] : retryScript) {
            if (state.empty()) onValue(result(true, "", std::chrono::steady_clock::now()));
            else onStatus(state, message);
        }
    }
};

const DataSourceType scriptType{.type = "script",
                                .make = [](DataSourceConfig c, DataSources::Source::ValueCallback v,
                                           DataSources::Source::StatusCallback s, std::string*) {
                                    return std::unique_ptr<DataSources::Source>(
                                        std::make_unique<ScriptSource>(std::move(c), std::move(v), std::move(s)));
                                }};

// A failure is logged once, however often the source retries and whatever it
// reports between its attempts; again when it changes, or once the source
// worked in between.
TEST(DataSources, ARetriedFailureIsLoggedOnceUntilItChangesOrTheSourceWorks) {
    DataSources sources([](std::string_view) { return &scriptType; });
    LogLines log;
    sources.apply({sourceConfig(R"({"name":"S"})")});
    ASSERT_TRUE(waitFor([&] { return stateOf(sources, "S").getString("message", "") == "done"; }));
    std::vector<std::string> warnings;
    for (const auto& line : log.since())
        if (line.rfind("Source S: ", 0) == 0) warnings.push_back(line);
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Source S: Unable to connect to h:1: the connection was refused - trying again",
                            "Source S: Unable to connect to h:1: no answer (timeout) - trying again",
                            "Source S: h:1 closed the connection - trying again",
                            "Source S: h:1 closed the connection - trying again",
                        }));
}

} // namespace
} // namespace qn::channel::test
