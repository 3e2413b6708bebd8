#include "lumoranative/AmcpCommands.h"

namespace lumoranative {

using qn::web::Json;

PageResult callPage(ChannelHandle& channel, const std::string& question, const Json& arguments) {
    PageResult result;
    const auto reply = channel.askPage(question, arguments, pageQuestionTimeoutMs);
    if (!reply) {
        result.message = "The channel's page is not ready or did not answer in time";
        return result;
    }
    if (!reply->get("ok").asBool(false)) {
        result.message = reply->get("error").asString("The page could not answer");
        return result;
    }
    result.value = reply->get("value");
    result.status = static_cast<int>(result.value.get("status").asInt(200));
    result.message = result.value.get("message").asString("");
    return result;
}

PageResult askGraphicsAction(const GraphicsActionContext& context, const std::string& action, const Json& params) {
    Json arguments{{"layer", context.layer}, {"slot", context.slot}, {"action", action}, {"params", params}};
    return callPage(*context.channel, "graphics.action", arguments);
}

Json renderCharacteristicsJson(const ChannelConfig& config) {
    const auto mode = config.videoMode();
    Json resolution{{"width", mode.width}, {"height", mode.height}};
    const double frameRate = static_cast<double>(mode.rate.num) / static_cast<double>(mode.rate.den);
    return Json{{"resolution", resolution}, {"frameRate", frameRate}, {"accessToPublicInternet", true}};
}

} // namespace lumoranative
