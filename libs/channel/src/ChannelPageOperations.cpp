// What the control API, the layout routes and the graphics protocols do with
// the channel's program page and its layout runtime.

#include <qn/channel/Channel.h>

#include <fmt/format.h>

#include "ChannelPages.h"

namespace qn::channel {

using web::Json;

namespace {

constexpr int inspectTimeoutMs = 2000;

} // namespace

void routePageMedia(MediaLayerComposer& layers, const std::string& kind, const std::string& json) {
    if (kind == "media") layers.command(json);
    else layers.place(json);
}

// Weak: the layers may outlive a stop, the server must not be kept for them.
std::function<void(const std::string& key)> mediaEndedNotifier(std::weak_ptr<LumoraServer> server) {
    return [server = std::move(server)](const std::string& key) {
        if (auto s = server.lock())
            s->executeInPages(fmt::format("window.__lumora&&__lumora.mediaEnded({});", Json(key).dump()));
    };
}

void Channel::executeJavaScript(const std::string& script) {
    auto lock = lockLifecycle();
    if (programPage_) programPage_->executeJavaScript(script);
}

// The operator's reload starts the layout runtime clean: every page loads
// again without the layouts it had, and the start layouts are shown again.
// They wait in the server, as does what clients send meanwhile, until the
// new documents are ready.
void Channel::reload(bool clearCache) {
    auto lock = lockLifecycle();
    if (!programPage_) return;
    if (server_ && server_->running()) {
        server_->startClean();
        const ChannelConfig config = configCopy();
        if (config.source == "lumora") injectStartLayouts(*server_, config.lumora);
        if (previewPage_) previewPage_->reload(clearCache);
        if (snapshotPage_) snapshotPage_->reload(clearCache);
    }
    programPage_->reload(clearCache);
}

bool Channel::reloadLayouts() {
    auto lock = lockLifecycle();
    if (!server_) return false;
    server_->executeInPages("window.__lumora&&__lumora.reloadLayouts();");
    return true;
}

std::shared_ptr<LumoraServer> Channel::serverCopy() {
    auto lock = lockLifecycle();
    return server_;
}

// The lock is held only to take the server: a slow page must not hold up a
// start, stop or update, and the copy keeps the server alive while waiting.
std::optional<Json> Channel::askPage(const std::string& question, const Json& arguments, int timeoutMs) {
    const std::shared_ptr<LumoraServer> server = serverCopy();
    if (!server) return std::nullopt;
    const auto answer = server->askPage(question, arguments, timeoutMs, LumoraServer::Page::layout);
    if (!answer) return std::nullopt;
    return Json::parse(*answer);
}

std::optional<std::string> Channel::inspect(const std::string& layoutName) {
    const std::shared_ptr<LumoraServer> server = serverCopy();
    if (!server) return std::nullopt;
    return server->askPage("inspect", Json(layoutName), inspectTimeoutMs, LumoraServer::Page::layout);
}

Json Channel::graphicsState() {
    auto lock = lockLifecycle();
    if (!server_) return Json::array();
    auto value = Json::parse(server_->graphicsJson());
    return value ? std::move(*value) : Json::array();
}

bool Channel::pageReady() {
    auto lock = lockLifecycle();
    return server_ && server_->isPageReady(LumoraServer::Page::layout);
}

bool Channel::pageDown() {
    auto lock = lockLifecycle();
    return server_ && server_->isPageDown(LumoraServer::Page::layout);
}

bool Channel::sendPacket(const std::string& packetJson) {
    auto lock = lockLifecycle();
    // A server whose start failed takes no packets.
    if (!server_ || !serverError_.empty()) return false;
    server_->injectPacket(packetJson);
    return true;
}

} // namespace qn::channel
