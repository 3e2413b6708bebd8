/*
 * Answers a schema question with the server's events and, when an event id is set, that event. The
 * two requests fail separately: a reason goes under "errors" beside what did arrive, and the call
 * as a whole fails only when nothing arrived.
 */
#include <qn/channel/ZeitScoreSchema.h>

#include "ZeitScoreClient.h"

#include <thread>

namespace qn::channel {

using qn::web::Json;

Json zeitScoreSchema(const DataSourceConfig::ZeitScore& settings, std::string* error) {
    ZeitScoreClient client(settings, [](std::int64_t ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    });
    if (std::string reason = client.problem(false); !reason.empty()) {
        *error = std::move(reason);
        return Json();
    }
    Json schema = Json::object();
    Json errors = Json::object();
    std::string failure;
    if (auto events = client.get("events", &failure))
        schema["events"] = std::move(*events);
    else
        errors["events"] = failure;
    if (!settings.eventId.empty()) {
        if (!zeitscore::isEventId(settings.eventId))
            errors["event"] = "not an event id";
        else if (auto event = client.eventGet("", &failure))
            schema["event"] = std::move(*event);
        else
            errors["event"] = failure;
    }
    // Tested before "errors" is added, since that member would make the object non-empty. At this
    // point the events request has failed, so its reason exists.
    if (schema.size() == 0) {
        *error = errors.getString("events", "");
        return Json();
    }
    if (errors.size() > 0) schema["errors"] = std::move(errors);
    return schema;
}

} // namespace qn::channel
