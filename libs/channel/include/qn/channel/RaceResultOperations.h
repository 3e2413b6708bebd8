#pragma once

#include <qn/channel/DataSourceConfig.h>
#include <qn/web/Json.h>

#include <optional>
#include <string>

namespace qn::channel {

// What a RACE RESULT event has, for the source form; null and the reason
// when the event cannot be reached at all.
qn::web::Json raceResultSchema(const DataSourceConfig::RaceResult& settings, std::string* error);
// A webhook in the event that calls `url`; its ID.
std::optional<std::int64_t> createRaceResultWebhook(const DataSourceConfig::RaceResult& settings,
                                                    const std::string& name, const std::string& url, int type,
                                                    std::string* error);
// For tests: the online service at another address.
void setRaceResultOnlineBaseUrlForTests(std::string url);

} // namespace qn::channel
