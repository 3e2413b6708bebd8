/*
 * Lists the known data source types in one table and finds an entry by its exact type string, or
 * nullptr.
 */
#include <qn/channel/DataSourceType.h>

namespace qn::channel {

extern const DataSourceType fileSourceType; // sources/file
extern const DataSourceType httpSourceType; // sources/http
extern const DataSourceType portSourceType; // sources/port
extern const DataSourceType raceResultSourceType; // sources/raceresult
extern const DataSourceType zeitScoreSourceType;  // sources/zeitscore

const std::vector<const DataSourceType*>& dataSourceTypes() {
    // Stores addresses only, so building the table does not depend on the descriptors, which are
    // defined elsewhere, being initialised first.
    static const std::vector<const DataSourceType*> table{&fileSourceType, &httpSourceType, &portSourceType, &raceResultSourceType, &zeitScoreSourceType};
    return table;
}

const DataSourceType* findDataSourceType(std::string_view type) {
    for (const DataSourceType* entry : dataSourceTypes())
        if (entry->type == type) return entry;
    return nullptr;
}

} // namespace qn::channel
