#include "qn/channel/DataSourceConfig.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "qn/channel/OutputConfig.h" // trimSpaces

namespace qn::channel {

using qn::web::Json;

namespace {

constexpr std::array<std::string_view, 5> sourceTypes{"file", "http", "port", "raceresult", "zeitscore"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

std::nullopt_t fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
}
bool refuse(std::string* error, std::string text) {
    fail(error, std::move(text));
    return false;
}

void readString(const Json& object, std::string_view key, std::string& target) {
    if (const auto& v = object.get(key); v.isString()) target = v.asString("");
}
void readBool(const Json& object, std::string_view key, bool& target) {
    if (const auto& v = object.get(key); v.isBool()) target = v.asBool(target);
}
std::optional<std::int64_t> readInteger(const Json& object, std::string_view key) {
    if (const auto& v = object.get(key); v.isInteger()) return v.asInt(0);
    return std::nullopt;
}
std::optional<double> readNumber(const Json& object, std::string_view key) {
    if (const auto& v = object.get(key); v.isNumber()) return v.asDouble(0.0);
    return std::nullopt;
}
// Non-empty strings of an array; none when the member is no array.
std::optional<std::vector<std::string>> readNames(const Json& object, std::string_view key) {
    const auto& v = object.get(key);
    if (!v.isArray()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& item : v.items())
        if (item.isString() && !item.asString("").empty()) names.push_back(item.asString(""));
    return names;
}

std::string trimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool hasPathCharacter(std::string_view text) { return text.find_first_of(".[]{}") != std::string_view::npos; }
bool hasPathCharacterOrBlank(std::string_view text) {
    return text.find_first_of(".[]{} \t") != std::string_view::npos;
}

std::int32_t clampInt(std::int64_t value, std::int64_t low, std::int64_t high) {
    return static_cast<std::int32_t>(std::clamp(value, low, high));
}

bool parsePort(const Json& p, DataSourceConfig::Port& port, const std::string& name, std::string* error) {
    constexpr std::array<std::string_view, 4> layers{"serial", "tcpClient", "tcpServer", "udpReceiver"};
    constexpr std::array<std::string_view, 5> parities{"none", "odd", "even", "mark", "space"};
    constexpr std::array<std::string_view, 3> stopBits{"one", "onePointFive", "two"};
    constexpr std::array<std::string_view, 4> handshakes{"none", "xOnXOff", "requestToSend", "requestToSendXOnXOff"};
    readString(p, "layer", port.layer);
    if (!oneOf(layers, port.layer))
        return refuse(error, fmt::format("source '{}': the port must be serial, tcpClient, tcpServer or udpReceiver", name));
    readString(p, "portName", port.portName);
    if (const auto baud = readInteger(p, "baudrate")) {
        if (*baud < 50 || *baud > 4000000) return refuse(error, fmt::format("source '{}': invalid baud rate", name));
        port.baudrate = static_cast<std::int32_t>(*baud);
    }
    if (const auto bits = readInteger(p, "dataBits")) port.dataBits = clampInt(*bits, 5, 8);
    readString(p, "parity", port.parity);
    readString(p, "stopBits", port.stopBits);
    readString(p, "handshake", port.handshake);
    if (!oneOf(parities, port.parity) || !oneOf(stopBits, port.stopBits) || !oneOf(handshakes, port.handshake))
        return refuse(error, fmt::format("source '{}': invalid parity, stop bits or handshake", name));
    readString(p, "host", port.host);
    if (const auto number = readInteger(p, "port")) {
        if (*number < 1 || *number > 65535)
            return refuse(error, fmt::format("source '{}': the port number must be 1..65535", name));
        port.port = static_cast<std::uint16_t>(*number);
    }
    readString(p, "fromHost", port.fromHost);
    if (const auto& lineEnd = p.get("lineEnd"); lineEnd.isArray()) {
        if (lineEnd.size() == 0) return refuse(error, fmt::format("source '{}': lines need a line end", name));
        std::vector<std::uint8_t> bytes;
        for (const auto& item : lineEnd.items()) {
            if (!item.isInteger() || item.asInt(-1) < 0 || item.asInt(-1) > 255)
                return refuse(error, fmt::format("source '{}': the line end is a list of bytes (0..255)", name));
            bytes.push_back(static_cast<std::uint8_t>(item.asInt(0)));
        }
        port.lineEnd = std::move(bytes);
    }
    readBool(p, "lineEndOnPacket", port.lineEndOnPacket);
    readString(p, "encoding", port.encoding);
    readString(p, "format", port.format);
    if (port.format != "text" && port.format != "json")
        return refuse(error, fmt::format("source '{}': the lines are \"text\" or \"json\"", name));
    if (const auto hold = readNumber(p, "hold")) port.holdSeconds = std::clamp(*hold, 0.0, 3600.0);
    if (const auto minHold = readNumber(p, "minHold")) port.minHoldSeconds = std::clamp(*minHold, 0.1, 3600.0);
    return true;
}

// Query names become binding path members (Sources.<name>.Value.<query>).
bool checkQueryName(const std::string& query, const std::vector<std::string>& earlier, const std::string& name,
                    std::string* error) {
    if (query.empty() || hasPathCharacterOrBlank(query))
        return refuse(error, fmt::format("source '{}': every query needs a name without . [ ] {{ }} or spaces "
                                       "(Sources.{}.Value.<name>)",
                                       name, name));
    if (std::find(earlier.begin(), earlier.end(), query) != earlier.end())
        return refuse(error, fmt::format("source '{}': two queries are named '{}'", name, query));
    return true;
}

bool parseRaceResult(const Json& r, DataSourceConfig::RaceResult& rr, const std::string& name, std::string* error) {
    constexpr std::array<std::string_view, 6> kinds{"data", "count", "list", "contests", "settings", "get"};
    readBool(r, "online", rr.online);
    readString(r, "host", rr.host);
    if (const auto number = readInteger(r, "port")) {
        if (*number < 1 || *number > 65535)
            return refuse(error, fmt::format("source '{}': the port of the RACE RESULT server must be 1..65535", name));
        rr.port = static_cast<std::uint16_t>(*number);
    }
    readString(r, "eventId", rr.eventId);
    readString(r, "apiKey", rr.apiKey);
    if (auto names = readNames(r, "refreshOn")) rr.refreshOn = std::move(*names);
    if (const auto& queries = r.get("queries"); queries.isArray()) {
        std::vector<DataSourceConfig::RaceResult::Query> list;
        std::vector<std::string> seen;
        for (const auto& item : queries.items()) {
            DataSourceConfig::RaceResult::Query q;
            readString(item, "name", q.name);
            if (!checkQueryName(q.name, seen, name, error)) return false;
            seen.push_back(q.name);
            readString(item, "kind", q.kind);
            if (!oneOf(kinds, q.kind))
                return refuse(error, fmt::format("source '{}', query '{}': kind must be data, count, list, contests, "
                                               "settings or get",
                                               name, q.name));
            for (const auto& field : item.get("fields").items()) {
                DataSourceConfig::RaceResult::Field f;
                if (field.isString()) {
                    f.expression = field.asString("");
                } else if (field.isObject()) {
                    readString(field, "name", f.name);
                    readString(field, "expression", f.expression);
                }
                if (f.expression.empty()) continue;
                if (hasPathCharacterOrBlank(f.name))
                    return refuse(error, fmt::format("source '{}', query '{}': the name '{}' of a field can't have "
                                                   ". [ ] {{ }} or spaces",
                                                   name, q.name, f.name));
                q.fields.push_back(std::move(f));
            }
            readString(item, "filter", q.filter);
            if (auto sort = readNames(item, "sort")) q.sort = std::move(*sort);
            readBool(item, "reverse", q.reverse);
            if (const auto limit = readInteger(item, "limit")) q.limit = clampInt(*limit, 0, 100000);
            if (const auto contest = readInteger(item, "contest")) q.contest = clampInt(*contest, 0, INT32_MAX);
            readString(item, "list", q.list);
            readString(item, "selector", q.selector);
            if (auto names = readNames(item, "names")) q.names = std::move(*names);
            readString(item, "path", q.path);
            list.push_back(std::move(q));
        }
        rr.queries = std::move(list);
    }
    return true;
}

bool parseZeitScore(const Json& z, DataSourceConfig::ZeitScore& zs, const std::string& name, std::string* error) {
    constexpr std::array<std::string_view, 5> kinds{"list", "desk", "event", "athletes", "get"};
    if (const auto& server = z.get("server"); server.isString()) {
        std::string text = server.asString("");
        while (!text.empty() && (text.back() == '/' || text.back() == ' ' || text.back() == '\t')) text.pop_back();
        text.erase(0, std::min(text.find_first_not_of(" \t"), text.size()));
        zs.server = std::move(text);
    }
    if (!zs.server.empty() && zs.server.rfind("http://", 0) != 0 && zs.server.rfind("https://", 0) != 0)
        return refuse(error, fmt::format("source '{}': the Scory server is an address with http:// or https://", name));
    readString(z, "eventId", zs.eventId);
    readString(z, "language", zs.language);
    if (!zs.language.empty() && zs.language != "de" && zs.language != "en")
        return refuse(error, fmt::format("source '{}': the language is de, en or none", name));
    if (auto names = readNames(z, "refreshOn")) zs.refreshOn = std::move(*names);
    if (const auto& queries = z.get("queries"); queries.isArray()) {
        std::vector<DataSourceConfig::ZeitScore::Query> list;
        std::vector<std::string> seen;
        for (const auto& item : queries.items()) {
            DataSourceConfig::ZeitScore::Query q;
            readString(item, "name", q.name);
            if (!checkQueryName(q.name, seen, name, error)) return false;
            seen.push_back(q.name);
            readString(item, "kind", q.kind);
            if (!oneOf(kinds, q.kind))
                return refuse(error, fmt::format("source '{}', query '{}': kind must be list, desk, event, athletes or get",
                                               name, q.name));
            if (const auto v = readInteger(item, "list")) q.list = std::max<std::int64_t>(*v, 0);
            if (const auto v = readInteger(item, "competition")) q.competition = std::max<std::int64_t>(*v, 0);
            readString(item, "heat", q.heat);
            if (const auto limit = readInteger(item, "limit")) q.limit = clampInt(*limit, 0, 100000);
            readString(item, "search", q.search);
            readString(item, "path", q.path);
            list.push_back(std::move(q));
        }
        zs.queries = std::move(list);
    }
    return true;
}

Json stringsJson(const std::vector<std::string>& list) {
    Json out = Json::array();
    for (const auto& s : list) out.pushBack(s);
    return out;
}

Json raceResultJson(const DataSourceConfig::RaceResult& rr) {
    Json queries = Json::array();
    for (const auto& q : rr.queries) {
        Json o{{"name", q.name}, {"kind", q.kind}};
        const auto is = [&](std::initializer_list<std::string_view> kinds) {
            return std::find(kinds.begin(), kinds.end(), q.kind) != kinds.end();
        };
        if (is({"data"})) {
            Json fields = Json::array();
            for (const auto& f : q.fields) fields.pushBack(Json{{"name", f.name}, {"expression", f.expression}});
            o["fields"] = std::move(fields);
            o["sort"] = stringsJson(q.sort);
            o["reverse"] = q.reverse;
            o["limit"] = q.limit;
        }
        if (is({"data", "count", "list"})) o["filter"] = q.filter;
        if (is({"data", "count", "list", "contests"})) o["contest"] = q.contest;
        if (is({"list"})) {
            o["list"] = q.list;
            o["selector"] = q.selector;
        }
        if (is({"settings"})) o["names"] = stringsJson(q.names);
        if (is({"get"})) o["path"] = q.path;
        queries.pushBack(std::move(o));
    }
    return Json{{"online", rr.online},     {"host", rr.host},         {"port", static_cast<int>(rr.port)},
                {"eventId", rr.eventId},   {"apiKey", rr.apiKey},     {"queries", std::move(queries)},
                {"refreshOn", stringsJson(rr.refreshOn)}};
}

Json zeitScoreJson(const DataSourceConfig::ZeitScore& zs) {
    Json queries = Json::array();
    for (const auto& q : zs.queries) {
        Json o{{"name", q.name}, {"kind", q.kind}};
        if (q.kind == "list") {
            o["list"] = q.list;
            o["competition"] = q.competition;
            o["heat"] = q.heat;
        }
        if (q.kind == "list" || q.kind == "athletes") o["limit"] = q.limit;
        if (q.kind == "athletes") o["search"] = q.search;
        if (q.kind == "get") o["path"] = q.path;
        queries.pushBack(std::move(o));
    }
    return Json{{"server", zs.server},
                {"eventId", zs.eventId},
                {"language", zs.language},
                {"queries", std::move(queries)},
                {"refreshOn", stringsJson(zs.refreshOn)}};
}

Json portJson(const DataSourceConfig::Port& p) {
    Json lineEnd = Json::array();
    for (const auto byte : p.lineEnd) lineEnd.pushBack(static_cast<int>(byte));
    return Json{{"layer", p.layer},
                {"portName", p.portName},
                {"baudrate", p.baudrate},
                {"dataBits", p.dataBits},
                {"parity", p.parity},
                {"stopBits", p.stopBits},
                {"handshake", p.handshake},
                {"host", p.host},
                {"port", static_cast<int>(p.port)},
                {"fromHost", p.fromHost},
                {"lineEnd", std::move(lineEnd)},
                {"lineEndOnPacket", p.lineEndOnPacket},
                {"encoding", p.encoding},
                {"format", p.format},
                {"hold", p.holdSeconds},
                {"minHold", p.minHoldSeconds}};
}

} // namespace

std::optional<DataSourceConfig> parseDataSourceConfig(const Json& value, const DataSourceConfig& base,
                                                      std::string* error) {
    if (!value.isObject()) return fail(error, "a source must be an object");
    DataSourceConfig c = base;
    // A source without a name of its own is refused rather than named after
    // the base: every list of this system needs the name to bind to.
    c.name = trimBlanks(value.get("name").asString(""));
    if (c.name.empty()) return fail(error, "a source needs a name");
    if (hasPathCharacter(c.name))
        return fail(error, fmt::format("source '{}': the name is part of the binding path (Sources.{}), it can't have "
                                       ". [ ] {{ }}",
                                       c.name, c.name));
    readString(value, "type", c.type);
    if (!oneOf(sourceTypes, c.type))
        return fail(error, fmt::format("source '{}': type must be file, http, port, raceresult or zeitscore", c.name));
    readBool(value, "enabled", c.enabled);
    readString(value, "filename", c.filename);
    c.filename = trimSpaces(c.filename);
    readString(value, "format", c.format);
    if (c.format != "xml" && c.format != "json")
        return fail(error, fmt::format("source '{}': format must be xml or json", c.name));
    readString(value, "url", c.url);
    if (!c.url.empty() && c.url.rfind("http://", 0) != 0 && c.url.rfind("https://", 0) != 0)
        return fail(error, fmt::format("source '{}': the URL must start with http:// or https://", c.name));
    if (const auto interval = readNumber(value, "interval")) c.intervalSeconds = std::clamp(*interval, 0.1, 86400.0);
    if (const auto& port = value.get("port"); port.isObject())
        if (!parsePort(port, c.port, c.name, error)) return std::nullopt;
    if (const auto& mappings = value.get("mappings"); mappings.isArray()) {
        std::vector<DataSourceConfig::Mapping> list;
        for (const auto& item : mappings.items()) {
            DataSourceConfig::Mapping m;
            readString(item, "name", m.name);
            if (const auto v = readInteger(item, "offset")) m.offset = clampInt(*v, 0, INT32_MAX);
            if (const auto v = readInteger(item, "length")) m.length = clampInt(*v, 0, INT32_MAX);
            readBool(item, "trim", m.trim);
            if (m.name.empty()) return fail(error, fmt::format("source '{}': every mapping needs a name", c.name));
            list.push_back(std::move(m));
        }
        c.mappings = std::move(list);
    }
    if (const auto& rr = value.get("raceResult"); rr.isObject())
        if (!parseRaceResult(rr, c.raceResult, c.name, error)) return std::nullopt;
    if (const auto& zs = value.get("zeitScore"); zs.isObject())
        if (!parseZeitScore(zs, c.zeitScore, c.name, error)) return std::nullopt;
    if (c.type == "port" && c.port.layer == "serial" && c.enabled && c.port.portName.empty())
        return fail(error, fmt::format("source '{}': choose the serial port", c.name));
    return c;
}

std::optional<std::vector<DataSourceConfig>> parseDataSourceConfigs(const Json& value, std::string* error) {
    if (!value.isArray()) return fail(error, "the sources must be a list");
    std::vector<DataSourceConfig> list;
    for (const auto& item : value.items()) {
        auto source = parseDataSourceConfig(item, DataSourceConfig{}, error);
        if (!source) return std::nullopt;
        if (std::any_of(list.begin(), list.end(), [&](const DataSourceConfig& s) { return s.name == source->name; }))
            return fail(error, fmt::format("there are two sources named '{}'", source->name));
        list.push_back(std::move(*source));
    }
    return list;
}

Json dataSourceConfigToJson(const DataSourceConfig& c) {
    Json o{{"name", c.name}, {"type", c.type}, {"enabled", c.enabled}};
    if (c.type == "file") {
        o["filename"] = c.filename;
        o["format"] = c.format;
    } else if (c.type == "http") {
        o["url"] = c.url;
        o["interval"] = c.intervalSeconds;
    } else if (c.type == "raceresult") {
        o["interval"] = c.intervalSeconds;
        o["raceResult"] = raceResultJson(c.raceResult);
    } else if (c.type == "zeitscore") {
        o["interval"] = c.intervalSeconds;
        o["zeitScore"] = zeitScoreJson(c.zeitScore);
    } else {
        o["port"] = portJson(c.port);
        Json mappings = Json::array();
        for (const auto& m : c.mappings)
            mappings.pushBack(Json{{"name", m.name}, {"offset", m.offset}, {"length", m.length}, {"trim", m.trim}});
        o["mappings"] = std::move(mappings);
    }
    return o;
}

Json dataSourceConfigsToJson(const std::vector<DataSourceConfig>& configs) {
    Json list = Json::array();
    for (const auto& c : configs) list.pushBack(dataSourceConfigToJson(c));
    return list;
}

} // namespace qn::channel
