#include <qn/channel/LumoraConfig.h>

#include <algorithm>
#include <array>
#include <utility>
#include <string_view>

#include <qn/channel/OutputConfig.h>

#include "JsonRead.h"
#include "LumoraParse.h"

namespace qn::channel {

using web::Json;
using namespace detail;

namespace {

constexpr std::array<std::string_view, 10> transitionNames{
    "none", "fade", "fadeInOut", "fadeAndGrow", "fadeInOutGrow", "moveDown", "moveUp", "moveLeft", "moveRight",
    "arrow"};

bool isTransitionName(const std::string& type) {
    for (const auto name : transitionNames)
        if (type == name) return true;
    return false;
}

} // namespace

bool readStringList(const Json& value, std::vector<std::string>& list) {
    if (!value.isArray()) return false;
    list.clear();
    for (const auto& item : value.items()) {
        std::string text = trimSpaces(item.asString(""));
        if (!text.empty()) list.push_back(std::move(text));
    }
    return true;
}

Json stringListToJson(const std::vector<std::string>& list) {
    Json array = Json::array();
    for (const auto& text : list) array.pushBack(text);
    return array;
}

bool parseTransition(const Json& value, TransitionConfig& result, std::string& error) {
    if (!value.isObject()) return true;
    TransitionConfig transition = result;
    readText(value, "type", transition.type);
    if (!isTransitionName(transition.type)) {
        error = "unknown Lumora transition '" + transition.type + "'";
        return false;
    }
    readClamped(value, "duration", transition.duration, 0.0, 10.0);
    readClamped(value, "distance", transition.distance, 0, 8192);
    const Json& area = value.get("area");
    if (area.isObject()) {
        transition.area.x = area.getDouble("x", transition.area.x);
        transition.area.y = area.getDouble("y", transition.area.y);
        transition.area.width = std::max(0.0, area.getDouble("width", transition.area.width));
        transition.area.height = std::max(0.0, area.getDouble("height", transition.area.height));
    }
    readBool(value, "layoutAnimations", transition.layoutAnimations);
    result = std::move(transition);
    return true;
}

Json transitionToJson(const TransitionConfig& transition) {
    const auto& area = transition.area;
    return Json{{"type", transition.type},
                {"duration", transition.duration},
                {"distance", transition.distance},
                {"area", Json{{"x", area.x}, {"y", area.y}, {"width", area.width}, {"height", area.height}}},
                {"layoutAnimations", transition.layoutAnimations}};
}

Json lumoraConfigToJson(const LumoraConfig& lumora) {
    return Json{{"bindAddress", lumora.bindAddress},
                {"port", static_cast<int>(lumora.port)},
                {"folder", lumora.folder},
                {"autoReload", lumora.autoReload},
                {"preview", lumora.preview},
                {"snapshotWidth", lumora.snapshotWidth},
                {"startLayouts", stringListToJson(lumora.startLayouts)},
                {"backgroundLayouts", stringListToJson(lumora.backgroundLayouts)},
                {"foregroundLayouts", stringListToJson(lumora.foregroundLayouts)},
                {"transitionMode", lumora.transitionMode},
                {"transition", transitionToJson(lumora.transition)},
                {"logPackets", lumora.logPackets},
                {"maskMemoryMB", lumora.maskMemoryMB},
                {"maskClipMB", lumora.maskClipMB},
                {"preload", lumora.preload},
                {"frameAlarm", lumora.frameAlarm}};
}

namespace detail {

bool parseLumoraConfig(const Json& body, LumoraConfig& lumora, std::string& error) {
    readText(body, "bindAddress", lumora.bindAddress);
    if (lumora.bindAddress.empty() || lumora.bindAddress == "*") lumora.bindAddress = "0.0.0.0";
    const std::int64_t port = body.getInt("port", lumora.port);
    if (port < 1 || port > 65535) {
        error = "Lumora port must be 1..65535";
        return false;
    }
    lumora.port = static_cast<std::uint16_t>(port);
    lumora.folder = trimSpaces(body.getString("folder", lumora.folder));
    readBool(body, "autoReload", lumora.autoReload);
    readBool(body, "preview", lumora.preview);
    readClamped(body, "snapshotWidth", lumora.snapshotWidth, 160, 3840);
    readClamped(body, "maskMemoryMB", lumora.maskMemoryMB, 0, 1048576);
    readClamped(body, "maskClipMB", lumora.maskClipMB, 0, 1048576);
    readBool(body, "preload", lumora.preload);
    readClamped(body, "frameAlarm", lumora.frameAlarm, 0, 100000);
    readStringList(body.get("startLayouts"), lumora.startLayouts);
    readStringList(body.get("backgroundLayouts"), lumora.backgroundLayouts);
    readStringList(body.get("foregroundLayouts"), lumora.foregroundLayouts);
    readText(body, "transitionMode", lumora.transitionMode);
    if (lumora.transitionMode != "client" && lumora.transitionMode != "single" &&
        lumora.transitionMode != "multiple") {
        error = "Lumora transition mode must be 'client', 'single' or 'multiple'";
        return false;
    }
    if (!parseTransition(body.get("transition"), lumora.transition, error)) return false;
    readBool(body, "logPackets", lumora.logPackets);
    return true;
}

} // namespace detail
} // namespace qn::channel
