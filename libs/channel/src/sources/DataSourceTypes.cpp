#include <qn/channel/DataSourceType.h>

namespace qn::channel {
namespace {

// No type runs a source in this build yet; each gets a folder of its own
// (src/sources/<type>) with its descriptor once it does.
constexpr std::string_view fileKeys[] = {"filename"};

const DataSourceType file{.type = "file", .ownKeys = fileKeys};
const DataSourceType http{.type = "http"};
const DataSourceType port{.type = "port"};
const DataSourceType raceResult{.type = "raceresult"};
const DataSourceType zeitScore{.type = "zeitscore"};

} // namespace

const std::vector<const DataSourceType*>& dataSourceTypes() {
    static const std::vector<const DataSourceType*> table{&file, &http, &port, &raceResult, &zeitScore};
    return table;
}

const DataSourceType* findDataSourceType(std::string_view type) {
    for (const DataSourceType* entry : dataSourceTypes())
        if (entry->type == type) return entry;
    return nullptr;
}

} // namespace qn::channel
