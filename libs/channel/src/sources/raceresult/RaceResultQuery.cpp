/*
 * Turns a configured query into a request path, sends it through the client and shapes the answer
 * into JSON for the data source. `runRaceResultQuery` picks the function by the query's kind; each
 * returns a value, or nothing with the reason in `*error`. Data, count and contest answers are
 * checked and reshaped here, while the other kinds pass on the parsed answer as it came. The
 * helpers for field names, contest filters and start times hold no state.
 */
#include "RaceResultClient.h"

#include <qn/channel/DataSourceText.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qn::channel {

using qn::web::Json;

namespace {

// Gives one JSON text such as ["Bib","Name"]; the quoting keeps commas inside an expression from
// splitting it.
std::string compactList(const std::vector<std::string>& texts) {
    Json list = Json::array();
    for (const auto& t : texts) list.pushBack(t);
    return list.dump();
}

bool isDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<Json> fail(std::string* error, std::string text) {
    *error = std::move(text);
    return std::nullopt;
}

// Asks for rows of bare values and gives each value its field name. `expressions` and `names` stay
// parallel: the value at position i of a row belongs to names[i].
std::optional<Json> dataQuery(RaceResultClient& client, const DataSourceConfig::RaceResult::Query& q,
                              std::string* error) {
    if (q.fields.empty()) return fail(error, "no fields");
    std::vector<std::string> expressions, names;
    for (std::size_t i = 0; i < q.fields.size(); ++i) {
        expressions.push_back(q.fields[i].expression);
        names.push_back(q.fields[i].name.empty() ? dataFieldName(q.fields[i].expression, i) : q.fields[i].name);
    }
    std::string path = "data/list?fields=" + urlEncode(compactList(expressions));
    if (const std::string filter = contestFilter(q.filter, q.contest); !filter.empty())
        path += "&filter=" + urlEncode(filter);
    if (!q.sort.empty()) path += "&sort=" + urlEncode(compactList(q.sort));
    path += "&listformat=JSON";
    auto answer = client.callJson(path, error);
    if (!answer) return std::nullopt;
    if (!answer->isArray()) return fail(error, "data/list didn't answer with a list");
    // Pointers into `answer`, which outlives them, so reversing moves no row data.
    std::vector<const Json*> rows;
    for (const Json& row : answer->items()) rows.push_back(&row);
    if (q.reverse) std::reverse(rows.begin(), rows.end());
    Json out = Json::array();
    for (const Json* row : rows) {
        // Counted after reversing: a limit of 3 with `reverse` gives the last three rows, last one
        // first. A limit of 0 or less means all rows.
        if (q.limit > 0 && out.size() >= static_cast<std::size_t>(q.limit)) break;
        if (row->isObject()) {
            out.pushBack(*row);
            continue;
        }
        // A row shorter than the field list lacks the remaining members, and surplus values are
        // dropped. A row that is neither object nor array becomes an empty object, so the number
        // of rows is kept.
        Json object = Json::object();
        if (row->isArray())
            for (std::size_t i = 0; i < names.size() && i < row->size(); ++i) object[names[i]] = row->at(i);
        out.pushBack(std::move(object));
    }
    return out;
}

std::optional<Json> countQuery(RaceResultClient& client, const DataSourceConfig::RaceResult::Query& q,
                               std::string* error) {
    std::string path = "data/count";
    if (const std::string filter = contestFilter(q.filter, q.contest); !filter.empty())
        path += "?filter=" + urlEncode(filter);
    auto answer = client.callJson(path, error);
    if (!answer) return std::nullopt;
    if (answer->isNumber()) return Json(answer->asInt(0));
    // The count may also come as a text. Seventeen digits stay well below the 64-bit limit of
    // about 9.2e18, so stoll can't throw here; signs, spaces and an empty text end in the error
    // below.
    if (const std::string* text = answer->stringPtr(); text && text->size() <= 17 && isDigits(*text))
        return Json(static_cast<std::int64_t>(std::stoll(*text)));
    return fail(error, "data/count didn't answer with a number");
}

std::optional<Json> listQuery(RaceResultClient& client, const DataSourceConfig::RaceResult::Query& q,
                              std::string* error) {
    if (q.list.empty()) return fail(error, "no list (its name, e.g. Online|Results)");
    std::string path = "lists/create?name=" + urlEncode(q.list) + "&format=JSON";
    // The contest is a parameter of its own here, so the filter is sent without the contest
    // condition that data and count queries add.
    if (q.contest > 0) path += fmt::format("&contest={}", q.contest);
    if (!q.filter.empty()) path += "&filter=" + urlEncode(q.filter);
    if (!q.selector.empty()) path += "&selectorResult=" + urlEncode(q.selector);
    return client.callJson(path, error);
}

std::optional<Json> contestsQuery(RaceResultClient& client, const DataSourceConfig::RaceResult::Query& q,
                                  std::string* error) {
    auto answer = client.callJson("contests/get", error);
    if (!answer) return std::nullopt;
    if (!answer->isArray()) return fail(error, "contests/get didn't answer with a list");
    Json all = Json::array();
    // A copy, because the start time text is added to it.
    for (Json element : answer->items()) {
        if (element.isObject()) element["StartTimeText"] = startTimeText(element.get("StartTime"));
        // A chosen contest is returned as a single object, not as a list of one. With contest 0
        // the loop collects them all.
        if (q.contest > 0 && element.isObject() && element.get("ID").asInt(0) == q.contest) return element;
        all.pushBack(std::move(element));
    }
    if (q.contest > 0) return fail(error, fmt::format("the event has no contest {}", q.contest));
    return all;
}

std::optional<Json> settingsQuery(RaceResultClient& client, const DataSourceConfig::RaceResult::Query& q,
                                  std::string* error) {
    if (q.names.empty()) return fail(error, "no settings (names, e.g. EventName)");
    std::string joined;
    // EventName and EventDate become "EventName,EventDate", encoded as a whole into one parameter.
    for (const auto& name : q.names) joined += (joined.empty() ? "" : ",") + name;
    return client.callJson("settings/getsettings?names=" + urlEncode(joined), error);
}

std::optional<Json> getQuery(RaceResultClient& client, const DataSourceConfig::RaceResult::Query& q,
                             std::string* error) {
    std::string path = q.path;
    // `call` puts "/_<event>/api/" in front, so leading slashes and one "api/" are removed:
    // "/api/ranks/get" and "ranks/get" ask for the same. A path of slashes only becomes empty and
    // is refused.
    path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    if (path.rfind("api/", 0) == 0) path.erase(0, 4);
    if (path.empty()) return fail(error, "no path (e.g. ranks/get)");
    return client.callJson(path, error);
}

} // namespace

// Names a column that has no configured name. An empty name or one starting with a digit gets a
// prefix with the position counted from 1: at index 2, "10km" becomes "Field3_10km" and an empty
// one "Field3".
std::string dataFieldName(std::string_view expression, std::size_t index) {
    const std::string name = memberNameOf(expression);
    if (!name.empty() && !(name[0] >= '0' && name[0] <= '9')) return name;
    return fmt::format("Field{}{}", index + 1, name.empty() ? "" : "_" + name);
}

// The brackets keep an OR inside the filter from escaping the contest: contest 2 with "[A]=1 OR
// [B]=2" gives "[Contest]=2 AND ([A]=1 OR [B]=2)". A contest of 0 or less adds no condition.
std::string contestFilter(const std::string& filter, std::int64_t contest) {
    if (contest <= 0) return filter;
    return filter.empty() ? fmt::format("[Contest]={}", contest) : fmt::format("[Contest]={} AND ({})", contest, filter);
}

// Takes seconds as a number or a numeric text. 90061.7 is cut to 90061, leaves 3661 after a full
// day is taken off, and gives "01:01:01".
std::string startTimeText(const Json& value) {
    double seconds = 0;
    if (value.isNumber()) {
        seconds = value.asDouble(0);
    } else if (const std::string* text = value.stringPtr()) {
        const char* begin = text->data();
        const char* end = begin + text->size();
        // from_chars always expects a decimal point, whatever the locale. The whole text must be
        // used up, so "3600s" gives an empty result.
        const auto [ptr, ec] = std::from_chars(begin, end, seconds);
        if (ec != std::errc() || ptr != end || text->empty()) return {};
    } else {
        return {};
    }
    // from_chars also accepts "nan" and "inf", which have no time of day.
    if (!std::isfinite(seconds) || seconds < 0) return {};
    // Within a day: the hours wrap, so the whole count never overflows.
    const double whole = std::floor(seconds);
    const auto total = static_cast<std::int64_t>(std::fmod(whole, 86400.0));
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
}

// Kinds are compared exactly, including case; an unknown one gives an error without a request.
std::optional<Json> runRaceResultQuery(RaceResultClient& client, const DataSourceConfig::RaceResult::Query& query,
                                       std::string* error) {
    if (query.kind == "data") return dataQuery(client, query, error);
    if (query.kind == "count") return countQuery(client, query, error);
    if (query.kind == "list") return listQuery(client, query, error);
    if (query.kind == "contests") return contestsQuery(client, query, error);
    if (query.kind == "settings") return settingsQuery(client, query, error);
    if (query.kind == "get") return getQuery(client, query, error);
    return fail(error, fmt::format("unknown kind '{}'", query.kind));
}

} // namespace qn::channel
