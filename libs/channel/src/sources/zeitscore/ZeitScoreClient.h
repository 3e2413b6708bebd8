#pragma once

#include <qn/channel/DataSourceConfig.h>
#include <qn/channel/HttpCall.h>
#include <qn/web/Json.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace qn::channel {

// Requests to Scory's live REST API for one event (one per running source or
// schema question); keeps the desk's converted times between answers.
class ZeitScoreClient {
public:
    ZeitScoreClient(DataSourceConfig::ZeitScore settings, HttpWait wait);

    std::string problem(bool eventRequired) const;
    std::string describe() const;
    std::optional<qn::web::Json> get(std::string path, std::string* error);
    std::optional<qn::web::Json> eventGet(const std::string& path, std::string* error);
    std::optional<qn::web::Json> runQuery(const DataSourceConfig::ZeitScore::Query& query, std::string* error);
    const DataSourceConfig::ZeitScore& settings() const { return settings_; }

    // Adds "startedAt" and "splitAt" to the desk's on-course entries.
    void deskTimes(qn::web::Json& desk, std::int64_t nowMs);

private:
    DataSourceConfig::ZeitScore settings_;
    HttpWait wait;
    std::map<std::int64_t, std::string> deskCache;
};

namespace zeitscore {

bool isEventId(const std::string& id);
qn::web::Json reshapeList(const qn::web::Json& list, std::int64_t limit);
std::string columnMember(const std::string& header, std::size_t column, std::set<std::string>& taken);
std::string answerErrorText(std::string_view body);
const qn::web::Json& jsonMemberCI(const qn::web::Json& object, std::string_view key);
std::string jsonText(const qn::web::Json& value);
// The UTC text of a desk time, or none when the numbers leave the range.
std::optional<std::string> deskTimeText(std::int64_t nowMs, std::int64_t serverNow, std::int64_t raw);

} // namespace zeitscore

} // namespace qn::channel
