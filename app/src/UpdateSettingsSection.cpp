#include "lumoranative/UpdateSettingsSection.h"

namespace lumoranative {

UpdateSettings parseUpdateSettings(const qn::web::Json& root) {
    UpdateSettings s;
    s.checkForUpdates = root.getBool("checkForUpdates", true);
    const auto& update = root.get("update");
    if (update.isObject()) {
        s.feedUrl = update.getString("feedUrl", "");
        s.lastCheck = update.getInt("lastCheck", 0);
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
