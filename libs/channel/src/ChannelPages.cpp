#include <qn/channel/Channel.h>

#include <cmath>
#include <filesystem>

#include <qn/capture/FrameSurface.h>
#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/PictureEncoding.h>
#include <qn/web/Log.h>

#include "ChannelPages.h"

namespace qn::channel {
namespace {

void injectLayoutPacket(LumoraServer& server, const std::string& path, std::string layer, bool background,
                        bool foreground) {
    if (layer.empty()) layer = std::filesystem::path(path).stem().string();
    web::Json packet = web::Json::object();
    packet["$type"] = "Tessel.Packets.LoadAndShowLayoutPacket, Tessel.Packets";
    packet["LayoutName"] = layer;
    packet["Filename"] = path;
    packet["IsBackgroundLayout"] = background;
    packet["IsForegroundLayout"] = foreground;
    packet["ShouldBeOnlyLayout"] = false;
    server.injectPacket(packet.dump());
}

} // namespace

void injectStartLayouts(LumoraServer& server, const LumoraConfig& lumora) {
    for (std::size_t i = 0; i < lumora.backgroundLayouts.size(); ++i)
        injectLayoutPacket(server, lumora.backgroundLayouts[i], fmt::format("BackgroundLayout{}", i), true, false);
    for (const auto& path : lumora.startLayouts) injectLayoutPacket(server, path, {}, false, false);
    for (std::size_t i = 0; i < lumora.foregroundLayouts.size(); ++i)
        injectLayoutPacket(server, lumora.foregroundLayouts[i], fmt::format("ForegroundLayout{}", i), false, true);
}

std::vector<std::uint8_t> snapshotJpeg(const std::shared_ptr<capture::FrameSurface>& surface, int width,
                                       bool checkerboard) {
    if (!surface || surface->width() <= 0) return {};
    const int w = std::min(surface->width(), width);
    if (w <= 0) return {};
    const int h = std::max(16, static_cast<int>(std::lround(static_cast<double>(surface->height()) * w /
                                                            surface->width())));
    std::vector<std::uint8_t> pixels;
    scanout::FrameView copy;
    surface->preview(
        w, h,
        [&](const scanout::FrameView& view) {
            if (!view.data) return;
            pixels.assign(view.data, view.data + view.size);
            copy = view;
        },
        checkerboard);
    if (pixels.empty()) return {};
    copy.data = pixels.data();
    return scanout::encodeJpeg(copy, 0, 0.88f);
}

LumoraServer::PageHooks makePageHooks(std::shared_ptr<ChannelPage> page, std::shared_ptr<capture::FrameSurface> surface,
                                      bool outputClocked) {
    LumoraServer::PageHooks hooks;
    if (!page) return hooks;
    hooks.executeJavaScript = [page](const std::string& script) { page->executeJavaScript(script); };
    hooks.jpeg = [surface](int width) { return snapshotJpeg(surface, width, false); };
    hooks.renderFrames = [page, surface, outputClocked](int timeoutMs) {
        const auto start = std::chrono::steady_clock::now();
        const auto limit = start + std::chrono::milliseconds(timeoutMs);
        for (int round = 0; round < 3; ++round) {
            const std::uint64_t before = surface ? surface->frameCount() : 0;
            // An output-clocked page paints only on a begin frame; its
            // invalidate would hand back the old picture and count as new.
            if (outputClocked)
                page->sendBeginFrame(std::chrono::steady_clock::now());
            else
                page->invalidate();
            while (surface && surface->frameCount() == before) {
                if (std::chrono::steady_clock::now() >= limit) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return true;
    };
    return hooks;
}

std::shared_ptr<ChannelPage> Channel::createSecondaryPage(LumoraServer::Page kind, const std::string& name,
                                                          const PageSettings& programSettings,
                                                          const std::shared_ptr<capture::FrameSurface>& surface) {
    PageSettings settings = programSettings;
    settings.id = id_ + "/" + name;
    std::weak_ptr<LumoraServer> weak = server_;
    settings.onConsoleMessage = [weak, kind](const std::string& text) {
        auto server = weak.lock();
        return server && server->onConsoleMessage(kind, text);
    };
    settings.onLoadStart = [weak, kind] {
        if (auto server = weak.lock()) server->pageLoading(kind);
    };
    settings.onGone = [weak, kind](const std::string& why) {
        if (auto server = weak.lock()) server->pageGone(kind, why);
    };
    std::string error;
    // A FIFO of its own: the secondary pages' sound never reaches the channel.
    auto page = parts_.page(settings, surface, std::make_shared<scanout::AudioFifo>(1920), &error);
    if (!page) logWarn("[{}] Lumora: no {} page ({})", id_, name, error);
    return page;
}

} // namespace qn::channel
