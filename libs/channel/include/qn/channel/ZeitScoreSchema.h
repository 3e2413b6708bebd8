#pragma once

#include <qn/channel/DataSourceConfig.h>
#include <qn/web/Json.h>

#include <string>

namespace qn::channel {

// A Scory server's public events and, for the settings' event, its details;
// null and the reason when nothing could be asked.
qn::web::Json zeitScoreSchema(const DataSourceConfig::ZeitScore& settings, std::string* error);

} // namespace qn::channel
