/*
 * Carries out the editor's one-off operations on a RACE RESULT event: collecting what the event
 * offers for selection, and creating a webhook. Each operation makes its own client through
 * `editorClient` and blocks the calling thread until the answers are in. The online address can be
 * replaced for tests; that text is the only state shared between calls and is guarded by a mutex.
 */
#include <qn/channel/RaceResultOperations.h>

#include "RaceResultClient.h"

#include <mutex>
#include <thread>

namespace qn::channel {

using qn::web::Json;

namespace {

std::mutex baseMutex;
// A static inside a function exists from its first use, whatever the order in which files are
// initialized. Callers hold baseMutex.
std::string& testBase() {
    static std::string base;
    return base;
}

// The editor's operations wait for their answer; nothing stops them early.
RaceResultClient editorClient(const DataSourceConfig::RaceResult& settings) {
    HttpWait wait = [](std::int64_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    };
    // Held while the address is copied into the client; a later change of the test address doesn't
    // affect clients already made.
    std::lock_guard l(baseMutex);
    return RaceResultClient(settings, std::move(wait), testBase().empty() ? raceResultOnlineBaseUrl() : testBase());
}

// Changes the list in place. A start time that can't be read gives an empty text, so each contest
// object has the member.
void addStartTimes(Json& contests) {
    if (!contests.isArray()) return;
    for (Json& element : *contests.arrayPtr())
        if (element.isObject()) element["StartTimeText"] = startTimeText(element.get("StartTime"));
}

} // namespace

void setRaceResultOnlineBaseUrlForTests(std::string url) {
    std::lock_guard l(baseMutex);
    testBase() = std::move(url);
}

// Gives as much as could be fetched: a failed part is absent from the result and has its message
// under "errors". Only unusable settings or an unreachable event give a null value with `*error`
// set.
Json raceResultSchema(const DataSourceConfig::RaceResult& settings, std::string* error) {
    RaceResultClient client = editorClient(settings);
    if (std::string reason = client.checkSettings(); !reason.empty()) {
        *error = std::move(reason);
        return Json();
    }
    Json schema = Json::object();
    Json errors = Json::object();
    const auto ask = [&](const char* key, const std::string& path) {
        std::string failure;
        if (auto answer = client.callJson(path, &failure)) {
            if (std::string_view(key) == "contests") addStartTimes(*answer);
            schema[key] = std::move(*answer);
            return true;
        }
        errors[key] = failure;
        return false;
    };
    // Event settings alone may be refused, so a second request decides whether the event answers
    // at all. If that fails too, one error is returned instead of a failure for each part.
    if (!ask("event", "settings/getsettings?names=" + urlEncode("EventName,EventDate,EventDate2,EventLocation,EventCountry"))) {
        std::string failure;
        if (!client.callJson("contests/get", &failure)) {
            *error = failure;
            return Json();
        }
    }
    ask("contests", "contests/get");
    ask("rankings", "ranks/get");
    ask("results", "results/get");
    ask("timingPoints", "timingpoints/get");
    // When the plain request fails, the list names are asked for a second way. The earlier error
    // is removed only if this answer really held them.
    if (!ask("lists", "lists/names")) {
        std::string failure;
        const auto answer = client.callJson("multirequest", &failure, "POST", R"(["ListNames"])", "text/plain");
        if (answer && answer->isObject()) {
            bool found = false;
            for (const auto& [name, value] : answer->members()) {
                // Compared in lower case, so "ListNames" and "listnames" both match.
                std::string lower = name;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower != "listnames") continue;
                schema["lists"] = value;
                found = true;
            }
            if (found) errors.erase("lists");
        }
    }
    if (errors.size() > 0) schema["errors"] = std::move(errors);
    return schema;
}

std::optional<std::int64_t> createRaceResultWebhook(const DataSourceConfig::RaceResult& settings,
                                                    const std::string& name, const std::string& url, int type,
                                                    std::string* error) {
    // Tested before any request is made; the comparison is case-sensitive.
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        *error = "the URL must start with http:// or https://";
        return std::nullopt;
    }
    const Json hook{{"ID", 0},         {"Disabled", false},   {"Name", name},  {"Type", type},
                    {"URL", url},      {"Fields", Json::array()}, {"Filter", ""}, {"OrderPos", 0}};
    RaceResultClient client = editorClient(settings);
    const auto answer =
        client.callJson("webhooks/save", error, "POST", Json(Json::Array{hook}).dump(), "application/json");
    if (!answer) return std::nullopt;
    // Both [12] and 12 give the ID 12. Any other JSON answer gives 0: the request succeeded, but
    // no ID was found. Only a failure gives no value.
    if (answer->isArray() && answer->size() > 0) return answer->at(0).asInt(0);
    if (answer->isNumber()) return answer->asInt(0);
    return 0;
}

} // namespace qn::channel
