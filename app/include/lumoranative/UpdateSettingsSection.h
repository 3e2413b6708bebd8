#pragma once

// The update service's settings and their place in config.json, as the
// settings file needs them. Stands in for qn::update's own record until the
// update library joins; the names match so that a using-declaration can
// take this file's place.

#include <qn/web/Json.h>

#include <cstdint>
#include <string>

namespace lumoranative {

struct UpdateSettings {
    bool checkForUpdates = true;
    std::string feedUrl; // empty: the built-in feed
    std::int64_t lastCheck = 0;
    std::string lastNotifiedVersion;
};

// "checkForUpdates" and the object "update" of the root of config.json.
UpdateSettings parseUpdateSettings(const qn::web::Json& root);

// Appends "checkForUpdates", then "update" {"feedUrl", "lastCheck", "lastNotifiedVersion"}.
void writeUpdateSettings(qn::web::Json& root, const UpdateSettings& settings);

} // namespace lumoranative
