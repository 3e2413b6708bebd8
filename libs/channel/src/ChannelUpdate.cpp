// Bringing a running channel in line with changed settings.

#include <qn/channel/Channel.h>

#include <qn/channel/InputFamily.h>

#include <qn/web/Log.h>

namespace qn::channel {

using web::Json;

namespace {

bool sameMode(const scanout::VideoMode& a, const scanout::VideoMode& b) {
    return a.name == b.name && a.label == b.label && a.width == b.width && a.height == b.height &&
           a.rate.num == b.rate.num && a.rate.den == b.rate.den && a.interlaced == b.interlaced;
}

std::string runtimeCall(const char* function, const std::string& arguments) {
    return fmt::format("window.__lumora&&__lumora.{}({});", function, arguments);
}

// The scripts that hand changed runtime options to the running pages, in order.
std::vector<std::string> runtimeOptionScripts(const LumoraConfig& old, const LumoraConfig& now) {
    std::vector<std::string> scripts;
    if (old.transitionMode != now.transitionMode)
        scripts.push_back(runtimeCall("setTransitionMode", Json(now.transitionMode).dump()));
    if (old.maskMemoryMB != now.maskMemoryMB || old.maskClipMB != now.maskClipMB)
        scripts.push_back(runtimeCall("setMaskMemory", fmt::format("{},{}", now.maskMemoryMB, now.maskClipMB)));
    if (old.frameAlarm != now.frameAlarm) scripts.push_back(runtimeCall("setFrameAlarm", std::to_string(now.frameAlarm)));
    if (old.preload != now.preload) scripts.push_back(runtimeCall("setPreload", now.preload ? "true" : "false"));
    const std::string oldTransition = lumoraConfigToJson(old).get("transition").dump();
    const std::string newTransition = lumoraConfigToJson(now).get("transition").dump();
    if (oldTransition != newTransition) scripts.push_back(runtimeCall("setTransition", newTransition));
    return scripts;
}

} // namespace

// A change of what the channel is: its source, format, rendering switches,
// source options or the runtime's server settings.
bool channelNeedsRestart(const ChannelConfig& old, const ChannelConfig& now) {
    if (!sameMode(old.videoMode(), now.videoMode())) return true;
    if (old.transparent != now.transparent || old.externalBeginFrame != now.externalBeginFrame ||
        old.audio != now.audio)
        return true;
    if (old.source != now.source) return true;
    const Json a = channelConfigToJson(old);
    const Json b = channelConfigToJson(now);
    for (const InputFamily* family : inputFamilies()) {
        Json before = a.get(family->key);
        Json after = b.get(family->key);
        for (const std::string_view live : family->liveKeys) {
            before.erase(live);
            after.erase(live);
        }
        if (!(before == after)) return true;
    }
    return !(lumoraRestartJson(old) == lumoraRestartJson(now));
}

std::string outputsJsonText(const ChannelConfig& config) {
    Json outputs = Json::array();
    for (const auto& output : config.outputs) outputs.pushBack(outputConfigToJson(output));
    return outputs.dump();
}

Json lumoraRestartJson(const ChannelConfig& config) {
    Json lumora = lumoraConfigToJson(config.lumora);
    for (const char* key : {"transitionMode", "transition", "maskMemoryMB", "maskClipMB", "preload", "frameAlarm"})
        lumora.erase(key);
    return lumora;
}

bool Channel::update(ChannelConfig newConfig) {
    if (onRenderThread("update")) return false;
    // Held across a restart and the output re-adding, so that nobody sees a
    // channel between started and stopped.
    auto lock = lockLifecycle();
    const ChannelConfig old = configCopy();
    setConfig(newConfig);
    if (!started_.load()) return true;

    if (channelNeedsRestart(old, newConfig)) {
        stop();
        // A failed start is logged by start and leaves the channel stopped
        // with the new settings; the caller must not report success.
        return start();
    }

    if (outputsJsonText(old) != outputsJsonText(newConfig)) addOutputs(newConfig);
    if (programPage_) {
        const std::string url = pageUrl(newConfig);
        if (url != pageUrl(old)) programPage_->navigate(url);
        if (newConfig.css != old.css) programPage_->setCss(newConfig.css);
    }
    if (server_)
        for (const auto& script : runtimeOptionScripts(old.lumora, newConfig.lumora)) server_->executeInPages(script);
    return true;
}

} // namespace qn::channel
