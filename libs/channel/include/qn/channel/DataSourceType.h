#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <qn/web/Json.h>

namespace qn::channel {

// A running data source of one type.
class DataSource {
public:
    virtual ~DataSource() = default;
};

// Everything the application knows about one data-source type, listed once in
// the table of DataSourceTypes.cpp; the settings parser and writer only look
// the type word up there.
struct DataSourceType {
    std::string_view type;
    // Members of a source's settings that only this type writes back.
    std::span<const std::string_view> ownKeys{};
    // The running source made from the source's settings object; null while
    // this build has none of this type.
    std::unique_ptr<DataSource> (*make)(const web::Json& settings) = nullptr;
};

const std::vector<const DataSourceType*>& dataSourceTypes();
// Null for a type word that is not registered.
const DataSourceType* findDataSourceType(std::string_view type);

} // namespace qn::channel
