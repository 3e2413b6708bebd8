/*
 * Maps the update settings between the program's JSON configuration and UpdateSettings, and
 * supplies the build's own feed and signer. Parsing starts from the struct's defaults and
 * overwrites them with what it finds, so a missing or partial configuration still gives complete
 * settings.
 */
#include "qn/update/UpdateSettings.h"

#include "UpdateBuildSettings.h"

namespace qn::update {

std::string builtinFeedUrl() { return std::string(QN_UPDATE_HOST) + "/api/softwareupdateservice/xml2"; }
std::string builtinSignerName() { return QN_UPDATE_SIGNER_NAME; }
std::string builtinSignerCertificate() { return kBuiltinSignerCertificate; }

UpdateSettings parseUpdateSettings(const qn::web::Json& root) {
    UpdateSettings s;
    const qn::web::Json& check = root.get("checkForUpdates");
    if (check.isBool()) s.checkForUpdates = check.asBool(true);
    const qn::web::Json& update = root.get("update");
    // Without an "update" object the other defaults stay, but a checkForUpdates read above is
    // kept.
    if (!update.isObject()) return s;
    const std::string feed = update.getString("feedUrl", "");
    s.feedUrl = feed.empty() ? builtinFeedUrl() : feed;
    s.lastCheck = update.getInt("lastCheck", 0);
    s.lastNotifiedVersion = update.getString("lastNotifiedVersion", "");
    s.signerCertificate = update.getString("signerCertificate", "");
    s.signerName = update.getString("signerName", "");
    return s;
}

void writeUpdateSettings(qn::web::Json& root, const UpdateSettings& settings) {
    root["checkForUpdates"] = settings.checkForUpdates;
    qn::web::Json update = qn::web::Json::object();
    update["feedUrl"] = settings.feedUrl;
    update["lastCheck"] = settings.lastCheck;
    update["lastNotifiedVersion"] = settings.lastNotifiedVersion;
    // Left out when empty, so the file names no signer and the build's own applies; a missing
    // entry reads back as empty.
    if (!settings.signerCertificate.empty()) update["signerCertificate"] = settings.signerCertificate;
    if (!settings.signerName.empty()) update["signerName"] = settings.signerName;
    root["update"] = std::move(update);
}

} // namespace qn::update
