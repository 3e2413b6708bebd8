#pragma once

#include <qn/web/Json.h>

#include <cstdint>
#include <string>

namespace qn::update {

// The feed the program asks when config.json names none (a build setting).
std::string builtinFeedUrl();
// Whose signature a downloaded setup must carry unless the settings say
// otherwise (build settings); the certificate is PEM text, empty when the
// build names none.
std::string builtinSignerName();
std::string builtinSignerCertificate();

struct UpdateSettings {
    bool checkForUpdates = true;
    std::string feedUrl = builtinFeedUrl();
    std::int64_t lastCheck = 0; // ms since 1970 UTC
    std::string lastNotifiedVersion;
    // Written into "update" only when set; empty: the build's own.
    std::string signerCertificate; // path of a PEM file
    std::string signerName;
};

// "checkForUpdates" and the object "update" of config.json's root.
UpdateSettings parseUpdateSettings(const qn::web::Json& root);
// Appends "checkForUpdates", then "update" {"feedUrl", "lastCheck",
// "lastNotifiedVersion"[, "signerCertificate"][, "signerName"]}.
void writeUpdateSettings(qn::web::Json& root, const UpdateSettings& settings);

} // namespace qn::update
