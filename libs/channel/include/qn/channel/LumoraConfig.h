#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qn/web/Json.h>

namespace qn::channel {

// The area an arrow wipe covers; width or height 0 = the whole layout.
struct TransitionArea {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool operator==(const TransitionArea&) const = default;
};

struct TransitionConfig {
    std::string type = "none";
    double duration = 0; // seconds; 0 = the transition's own
    std::int32_t distance = 128;
    TransitionArea area;
    bool layoutAnimations = false;

    bool operator==(const TransitionConfig&) const = default;
};

// Options of the Lumora layout runtime and its client-program server.
struct LumoraConfig {
    std::string bindAddress = "0.0.0.0";
    std::uint16_t port = 6610;
    std::string folder; // empty: the folder of the configuration file
    bool autoReload = true;
    bool preview = true;
    std::int32_t snapshotWidth = 960;
    std::vector<std::string> startLayouts;
    std::vector<std::string> backgroundLayouts;
    std::vector<std::string> foregroundLayouts;
    std::string transitionMode = "client"; // "client", "single" or "multiple"
    TransitionConfig transition;
    bool logPackets = false;
    std::int32_t maskMemoryMB = 3072;
    std::int32_t maskClipMB = 1024;
    bool preload = true;
    std::int32_t frameAlarm = 3; // missed frames per minute; 0 = no warning

    bool operator==(const LumoraConfig&) const = default;
};

// An array replaces the list (trimmed, empty entries left out); anything else
// leaves it and returns false.
bool readStringList(const web::Json& value, std::vector<std::string>& list);
web::Json stringListToJson(const std::vector<std::string>& list);

// A value that is not an object changes nothing and succeeds.
bool parseTransition(const web::Json& value, TransitionConfig& transition, std::string& error);
web::Json transitionToJson(const TransitionConfig& transition);

web::Json lumoraConfigToJson(const LumoraConfig& lumora);

} // namespace qn::channel
