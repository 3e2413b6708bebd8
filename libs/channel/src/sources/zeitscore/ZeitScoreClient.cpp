/*
 * Fetches JSON from a Scory server's live REST API and reshapes it for the queries of a data
 * source. runQuery chooses the request by the query's kind and sends it through eventGet and get,
 * which add the event prefix, the language and readable error texts. List answers go through
 * reshapeList, which turns arrays of cells into rows with named members; desk answers go through
 * deskTimes, which adds UTC texts. Between calls the client keeps its settings and the time texts
 * of the last desk answer, while the free functions work on their arguments alone.
 */
#include "ZeitScoreClient.h"

#include <qn/channel/DataSourceText.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <span>

namespace qn::channel {

using qn::web::Json;
using namespace zeitscore;

namespace {

constexpr int requestTimeoutSeconds = 30;

// Lets a failing branch store its reason and return in one statement. The pointer is written
// without a check, so callers must pass a real string.
std::optional<Json> fail(std::string* error, std::string text) {
    *error = std::move(text);
    return std::nullopt;
}

// Equal sizes are required first, which keeps std::equal from reading past the end of b. The casts
// matter because std::tolower is undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string decoded(std::string_view body) {
    return decodeSourceText(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

// A raw desk value as an integer, none for what is no number or too large.
std::optional<std::int64_t> rawNumber(const Json& value) {
    if (value.isInteger()) return value.asInt(0);
    if (value.isDouble()) {
        const double d = value.asDouble(0);
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        // The bounds lie just inside the 64-bit range of about 9.22e18.
        if (!(d >= -9.2e18 && d <= 9.2e18)) return std::nullopt;
        return value.asInt(0);
    }
    return std::nullopt;
}

} // namespace

namespace zeitscore {

// eventGet puts the id into the URL path unescaped, so a slash or question mark must not get
// through. The empty test is needed because all_of is true for an empty text.
bool isEventId(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// Returns a reference into the object, or to one shared default value when nothing matches, so
// lookups can be nested without checks. The object must outlive the result.
const Json& jsonMemberCI(const Json& object, std::string_view key) {
    static const Json none;
    if (!object.isObject()) return none;
    // An exact match wins over an earlier one that differs in case: for "id", {"ID":1,"id":2}
    // gives 2.
    for (const auto& [name, value] : object.members())
        if (name == key) return value;
    for (const auto& [name, value] : object.members())
        if (iequal(name, key)) return value;
    return none;
}

std::string jsonText(const Json& value) {
    if (const std::string* text = value.stringPtr()) return *text;
    if (value.isNull()) return {};
    return value.dump();
}

// The keys are tried in this order and the first non-empty text wins. A body that is no object, or
// has none of them, is quoted from its first non-blank character, 300 bytes at most.
std::string answerErrorText(std::string_view body) {
    const std::string text = decoded(body);
    if (const auto parsed = Json::parse(text); parsed && parsed->isObject())
        for (const char* key : {"detail", "title", "error", "message"})
            if (std::string value = jsonText(jsonMemberCI(*parsed, key)); !value.empty()) return value;
    const std::size_t start = text.find_first_not_of(" \r\n\t");
    if (start == std::string::npos) return "(no text)";
    return text.substr(start, 300);
}

// An empty name in the first column becomes Field1, and a name of 100m in the third becomes
// Field3_100m, so no member starts with a digit. The result is added to taken, which must be
// shared by all columns of a list.
std::string columnMember(const std::string& header, std::size_t column, std::set<std::string>& taken) {
    std::string name = memberNameOf(header);
    if (name.empty())
        name = fmt::format("Field{}", column + 1);
    else if (name[0] >= '0' && name[0] <= '9')
        name = fmt::format("Field{}_{}", column + 1, name);
    // Suffixes are put on the unchanged base, so repeats run Time, Time_2, Time_3 and not
    // Time_2_3.
    const std::string base = name;
    for (int n = 2; taken.count(name); ++n) name = fmt::format("{}_{}", base, n);
    taken.insert(name);
    return name;
}

// Walks the items in order: a group item opens a group, and the rows after it go both into Rows
// and into that group. The limit counts rows, not group headers, and zero or less means no limit.
// A bracket list keeps its columns but gets no rows.
Json reshapeList(const Json& list, std::int64_t limit) {
    // Reserved for the members each row gets after its cells; a column named Id therefore becomes
    // Id_2.
    std::set<std::string> taken{"Group", "Id", "Cells"};
    Json columns = Json::array();
    std::vector<std::string> members;
    const Json& columnList = jsonMemberCI(list, "columns");
    for (std::size_t i = 0; i < columnList.size(); ++i) {
        const Json& column = columnList.at(i);
        members.push_back(columnMember(jsonText(jsonMemberCI(column, "header")), i, taken));
        columns.pushBack(Json{{"Header", jsonText(jsonMemberCI(column, "header"))},
                              {"Member", members.back()},
                              {"Align", jsonText(jsonMemberCI(column, "align"))}});
    }
    Json rows = Json::array();
    Json groups = Json::array();
    std::optional<Json> group;
    std::string groupHeader;
    const auto closeGroup = [&] {
        // A group without rows is left out, such as a header directly followed by another. The
        // reset below is needed because an optional still holds a value after its content was
        // moved out.
        if (group && group->get("Rows").size() > 0) groups.pushBack(std::move(*group));
        group.reset();
    };
    if (!jsonMemberCI(list, "isBracket").asBool(false)) {
        for (const Json& item : jsonMemberCI(list, "items").items()) {
            // Tested before the group check, so once the limit is reached no further header is
            // opened either.
            if (limit > 0 && rows.size() >= static_cast<std::size_t>(limit)) break;
            if (jsonMemberCI(item, "group").asBool(false)) {
                closeGroup();
                groupHeader = jsonText(jsonMemberCI(item, "header"));
                group = Json{{"Header", groupHeader},
                             {"Level", jsonMemberCI(item, "level").asInt(0)},
                             {"Rows", Json::array()}};
                continue;
            }
            const Json& cells = jsonMemberCI(item, "cells");
            // Built as a plain member list: the row is large work times 10,000.
            Json::Object row;
            row.reserve(members.size() + 3);
            Json::Array texts;
            texts.reserve(members.size());
            for (std::size_t i = 0; i < members.size(); ++i) {
                // Rows shorter than the column list are filled with empty texts, and cells beyond
                // the last column are ignored.
                std::string text = i < cells.size() ? jsonText(cells.at(i)) : std::string();
                texts.emplace_back(text);
                row.emplace_back(members[i], Json(std::move(text)));
            }
            row.emplace_back("Group", Json(groupHeader));
            const Json& id = jsonMemberCI(item, "id");
            row.emplace_back("Id", id.isNumber() ? Json(id.asInt(0)) : Json());
            row.emplace_back("Cells", Json(std::move(texts)));
            Json value(std::move(row));
            // The group gets a copy first, because the next line moves the row away.
            if (group) group->operator[]("Rows").pushBack(value);
            rows.pushBack(std::move(value));
        }
        closeGroup();
    }
    // Member by member: an initializer list would copy every row.
    Json result = Json::object();
    result["Name"] = jsonText(jsonMemberCI(list, "name"));
    result["Title"] = jsonText(jsonMemberCI(list, "title"));
    result["SubTitle"] = jsonText(jsonMemberCI(list, "subTitle"));
    result["Generated"] = jsonText(jsonMemberCI(list, "generatedUtc"));
    // Must be read before rows is moved into the result below.
    result["Count"] = static_cast<std::int64_t>(rows.size());
    result["Columns"] = std::move(columns);
    result["Rows"] = std::move(rows);
    result["Groups"] = std::move(groups);
    return result;
}

// Raw times count tenths of a millisecond on the server's clock. Only the distance to serverNow is
// used, so the two clocks need not agree: with nowMs 1000000, serverNow 500000 and raw 480000 the
// entry is 20000 behind, that is 2000 ms, giving 998000 or 1970-01-01T00:16:38.000Z.
std::optional<std::string> deskTimeText(std::int64_t nowMs, std::int64_t serverNow, std::int64_t raw) {
    // Extreme numbers of the peer leave the entry without a time.
    std::int64_t behind = 0, at = 0;
    if (__builtin_sub_overflow(serverNow, raw, &behind)) return std::nullopt;
    if (__builtin_sub_overflow(nowMs, behind / 10, &at)) return std::nullopt;
    constexpr std::int64_t maxMs = 253402300799999; // 9999-12-31T23:59:59.999Z
    if (at < 0 || at > maxMs) return std::nullopt;
    const std::time_t seconds = static_cast<std::time_t>(at / 1000);
    std::tm t{};
    if (!::gmtime_r(&seconds, &t)) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                       t.tm_hour, t.tm_min, t.tm_sec, at % 1000);
}

} // namespace zeitscore

// get appends "/api/live/" to the server, so trailing slashes are removed once here.
ZeitScoreClient::ZeitScoreClient(DataSourceConfig::ZeitScore s, HttpWait w) : settings_(std::move(s)), wait(std::move(w)) {
    while (!settings_.server.empty() && settings_.server.back() == '/') settings_.server.pop_back();
}

// An empty text means requests can be made. Without eventRequired the server alone is enough,
// which lets a schema question list the events before one is chosen.
std::string ZeitScoreClient::problem(bool eventRequired) const {
    if (settings_.server.rfind("http://", 0) != 0 && settings_.server.rfind("https://", 0) != 0)
        return "no Scory server (http://host:port)";
    if (eventRequired && !isEventId(settings_.eventId)) return "no event (its id on the Scory server)";
    return {};
}

std::string ZeitScoreClient::describe() const {
    return settings_.eventId.empty() ? settings_.server : fmt::format("event {} on {}", settings_.eventId, settings_.server);
}

std::optional<Json> ZeitScoreClient::get(std::string path, std::string* error) {
    const std::string plainPath = path;
    // "desk" gets "?lang=", while "lists/12?format=json" already has a query and gets "&lang=".
    if (!settings_.language.empty())
        path += std::string(path.find('?') == std::string::npos ? "?" : "&") + "lang=" + urlEncode(settings_.language);
    HttpCall request;
    request.url = settings_.server + "/api/live/" + path;
    request.headers = {{"Accept", "application/json"}};
    request.timeoutSeconds = requestTimeoutSeconds;
    const HttpAnswer answer = httpCall(request, wait);
    if (!answer.ok) return fail(error, fmt::format("{}: {}", settings_.server, answer.error));
    if (answer.status >= 200 && answer.status <= 299) {
        const std::string text = decoded(answer.body);
        std::string parseError;
        if (auto value = Json::parse(text, &parseError)) return value;
        return fail(error, fmt::format("the answer is not JSON ({}): {}", parseError, text.substr(0, 200)));
    }
    std::string hint;
    // Uses the path as it was before the language was added. A 404 below an event's lists points
    // to the list, any other below events/ to the event.
    if (answer.status == 404 && plainPath.rfind("events/", 0) == 0)
        hint = plainPath.find("/lists/") != std::string::npos ? " - is the list Public?"
                                                             : " - are the event's Public results on?";
    return fail(error, fmt::format("{}: {}{}", answer.status, answerErrorText(answer.body), hint));
}

// The event id is not checked here; callers must have done so through problem(true) or isEventId.
// An empty path asks for the event itself, without a trailing slash.
std::optional<Json> ZeitScoreClient::eventGet(const std::string& path, std::string* error) {
    return get("events/" + settings_.eventId + (path.empty() ? "" : "/" + path), error);
}

// Kinds are compared exactly, and a missing list id, search or path fails before any request is
// sent. For lists and athletes the limit is applied to the finished answer, so it does not shorten
// the transfer.
std::optional<Json> ZeitScoreClient::runQuery(const DataSourceConfig::ZeitScore::Query& q, std::string* error) {
    if (q.kind == "list") {
        if (q.list <= 0) return fail(error, "no list (its id: Load from event)");
        std::string path = fmt::format("lists/{}?format=json", q.list);
        if (q.competition > 0) path += fmt::format("&competition={}", q.competition);
        if (!q.heat.empty()) path += "&heat=" + urlEncode(q.heat);
        auto answer = eventGet(path, error);
        if (!answer) return std::nullopt;
        return reshapeList(*answer, q.limit);
    }
    if (q.kind == "desk") {
        auto answer = eventGet("desk", error);
        if (!answer) return std::nullopt;
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        deskTimes(*answer, now);
        return answer;
    }
    if (q.kind == "event") return eventGet("", error);
    if (q.kind == "athletes") {
        if (q.search.empty()) return fail(error, "no search (a bib or a name)");
        auto answer = eventGet("athletes?q=" + urlEncode(q.search), error);
        if (!answer) return std::nullopt;
        if (answer->isArray() && q.limit > 0 && answer->size() > static_cast<std::size_t>(q.limit)) {
            Json first = Json::array();
            for (std::size_t i = 0; i < static_cast<std::size_t>(q.limit); ++i) first.pushBack(answer->at(i));
            return first;
        }
        return answer;
    }
    if (q.kind == "get") {
        // "/lists/12" is sent as "lists/12"; an empty path or one of slashes alone finds no start
        // and is refused.
        const std::size_t start = q.path.find_first_not_of('/');
        if (start == std::string::npos) return fail(error, "no path (e.g. lists/12?format=json)");
        return eventGet(q.path.substr(start), error);
    }
    return fail(error, fmt::format("unknown kind '{}'", q.kind));
}

// A raw time that was already in the last answer keeps the text it got then. Converting it anew
// each time would let the text shift by some milliseconds, as the delay between serverNow and
// nowMs varies. Without a numeric serverNow or an onCourse array, desk and cache stay as they are.
void ZeitScoreClient::deskTimes(Json& desk, std::int64_t nowMs) {
    const auto serverNow = rawNumber(jsonMemberCI(desk, "serverNow"));
    const Json& onCourse = jsonMemberCI(desk, "onCourse");
    if (!serverNow || !onCourse.isArray()) return;
    // Collects only the times of this answer and replaces the old cache at the end, so times that
    // left the desk are dropped and the map does not grow.
    std::map<std::int64_t, std::string> cache;
    const auto textOf = [&](std::int64_t raw) -> std::optional<std::string> {
        if (const auto kept = deskCache.find(raw); kept != deskCache.end()) {
            cache[raw] = kept->second;
            return kept->second;
        }
        auto text = deskTimeText(nowMs, *serverNow, raw);
        if (text) cache[raw] = *text;
        return text;
    };
    Json entries = Json::array();
    // Each entry is copied because it gets new members, while onCourse still refers to the array
    // inside desk until the last line replaces it.
    for (Json entry : onCourse.items()) {
        if (!entry.isObject()) {
            entries.pushBack(std::move(entry));
            continue;
        }
        if (const auto start = rawNumber(jsonMemberCI(entry, "start")))
            if (auto text = textOf(*start)) entry["startedAt"] = std::move(*text);
        if (const auto split = rawNumber(jsonMemberCI(jsonMemberCI(entry, "split"), "timeOfDay")))
            if (auto text = textOf(*split)) entry["splitAt"] = std::move(*text);
        entries.pushBack(std::move(entry));
    }
    deskCache = std::move(cache);
    desk[desk.has("onCourse") ? "onCourse" : "OnCourse"] = std::move(entries);
}

} // namespace qn::channel
