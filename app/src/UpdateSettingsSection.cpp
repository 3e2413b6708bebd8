#include "lumoranative/UpdateSettingsSection.h"

namespace lumoranative {

UpdateSettings parseUpdateSettings(const qn::web::Json& root) {
    UpdateSettings s;
    if (root.get("checkForUpdates").isBool()) s.checkForUpdates = root.get("checkForUpdates").asBool(true);
    const auto& update = root.get("update");
    if (update.isObject()) {
        if (update.get("feedUrl").isString()) s.feedUrl = update.getString("feedUrl", "");
        if (update.get("lastCheck").isNumber()) s.lastCheck = update.getInt("lastCheck", 0);
        if (update.get("lastNotifiedVersion").isString())
            s.lastNotifiedVersion = update.getString("lastNotifiedVersion", "");
    }
    return s;
}

void writeUpdateSettings(qn::web::Json& root, const UpdateSettings& settings) {
    root["checkForUpdates"] = settings.checkForUpdates;
    qn::web::Json update = qn::web::Json::object();
    update["feedUrl"] = settings.feedUrl;
    update["lastCheck"] = settings.lastCheck;
    update["lastNotifiedVersion"] = settings.lastNotifiedVersion;
    root["update"] = std::move(update);
}

} // namespace lumoranative
