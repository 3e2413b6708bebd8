#pragma once

// One data source's settings as the settings file and configuration
// documents need them. Stands in for qn::channel's own record until the
// data-source library joins: the fields the application touches are real,
// every other member is carried as written.

#include <qn/web/Json.h>

#include <optional>
#include <string>
#include <vector>

namespace lumoranative {

struct DataSourceConfig {
    std::string name = "New Source";
    std::string type = "file"; // "file", "http", "port", "raceresult", "zeitscore"
    std::string filename;      // for "file"
    qn::web::Json other = qn::web::Json::object();
};

std::optional<DataSourceConfig> parseDataSourceConfig(const qn::web::Json& value, const DataSourceConfig& base,
                                                      std::string* error);

qn::web::Json dataSourceConfigsToJson(const std::vector<DataSourceConfig>& sources);

} // namespace lumoranative
