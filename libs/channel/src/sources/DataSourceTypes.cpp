#include <qn/channel/DataSourceType.h>

#include <fmt/format.h>

namespace qn::channel {

extern const DataSourceType fileSourceType; // sources/file
extern const DataSourceType httpSourceType; // sources/http
extern const DataSourceType portSourceType; // sources/port
extern const DataSourceType raceResultSourceType; // sources/raceresult

namespace {

template <const char* label>
std::unique_ptr<DataSources::Source> notInThisBuild(DataSourceConfig, DataSources::Source::ValueCallback,
                                                    DataSources::Source::StatusCallback, std::string* error) {
    if (error) *error = fmt::format("{} sources are not in this build yet", label);
    return nullptr;
}

constexpr char zeitScoreLabel[] = "Scory";

const DataSourceType zeitScore{.type = "zeitscore", .make = notInThisBuild<zeitScoreLabel>};

} // namespace

const std::vector<const DataSourceType*>& dataSourceTypes() {
    static const std::vector<const DataSourceType*> table{&fileSourceType, &httpSourceType, &portSourceType, &raceResultSourceType, &zeitScore};
    return table;
}

const DataSourceType* findDataSourceType(std::string_view type) {
    for (const DataSourceType* entry : dataSourceTypes())
        if (entry->type == type) return entry;
    return nullptr;
}

} // namespace qn::channel
