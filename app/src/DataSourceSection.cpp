#include "lumoranative/DataSourceSection.h"

#include <fmt/format.h>

#include <string_view>

#include <qn/channel/DataSourceType.h>

namespace lumoranative {
namespace {

bool knownType(const std::string& type) {
    return qn::channel::findDataSourceType(type) != nullptr;
}

// The type's own members are written only for that type.
bool writesKey(const std::string& type, std::string_view key) {
    const auto* entry = qn::channel::findDataSourceType(type);
    if (!entry) return false;
    for (const auto own : entry->ownKeys)
        if (own == key) return true;
    return false;
}

std::nullopt_t fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
    return std::nullopt;
}

} // namespace

std::optional<DataSourceConfig> parseDataSourceConfig(const qn::web::Json& value, const DataSourceConfig& base,
                                                      std::string* error) {
    if (!value.isObject()) return fail(error, "a source must be an object");
    const auto& name = value.get("name");
    if (!name.isString() || name.asString("").find_first_not_of(" \t\r\n") == std::string::npos)
        return fail(error, "a source needs a name");
    DataSourceConfig c = base;
    c.name = name.asString("");
    for (const auto& [key, member] : value.members()) {
        if (key == "name") continue;
        if (key == "type") {
            if (!member.isString()) return fail(error, fmt::format("source '{}': type must be a string", c.name));
            c.type = member.asString("");
        } else if (key == "filename") {
            if (!member.isString())
                return fail(error, fmt::format("source '{}': filename must be a string", c.name));
            c.filename = member.asString("");
        } else {
            c.other[key] = member;
        }
    }
    if (!knownType(c.type)) return fail(error, fmt::format("source '{}': unknown type '{}'", c.name, c.type));
    return c;
}

qn::web::Json dataSourceConfigsToJson(const std::vector<DataSourceConfig>& sources) {
    qn::web::Json list = qn::web::Json::array();
    for (const auto& s : sources) {
        qn::web::Json o = qn::web::Json::object();
        o["name"] = s.name;
        o["type"] = s.type;
        if (writesKey(s.type, "filename")) o["filename"] = s.filename;
        for (const auto& [key, member] : s.other.members()) o[key] = member;
        list.pushBack(std::move(o));
    }
    return list;
}

} // namespace lumoranative
