#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <qn/channel/DataSources.h>

namespace qn::channel {

// Everything the application knows about one data-source type, listed once in
// the table of DataSourceTypes.cpp; each type with a source of its own lives
// in src/sources/<type>.
struct DataSourceType {
    std::string_view type;
    // The source for these settings, not started yet; null and the reason
    // while this build has none of this type.
    std::unique_ptr<DataSources::Source> (*make)(DataSourceConfig config, DataSources::Source::ValueCallback onValue,
                                                 DataSources::Source::StatusCallback onStatus,
                                                 std::string* error) = nullptr;
};

const std::vector<const DataSourceType*>& dataSourceTypes();
// Null for a type word that is not registered.
const DataSourceType* findDataSourceType(std::string_view type);

} // namespace qn::channel
