#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qn/channel/ChannelConfig.h>
#include <qn/channel/LumoraLog.h>

namespace qn::channel {

// What the layout routes ask of a channel. Each call locks the channel
// inside as long as it needs.
class LumoraChannel {
public:
    virtual ~LumoraChannel() = default;

    virtual ChannelConfig config() const = 0;
    // False when the channel has no client-program server.
    virtual bool reloadLayouts() = 0;
    // The layout page's raw answer; none on time-out or without a server.
    virtual std::optional<std::string> inspect(const std::string& layout) = 0;
    // JPEG bytes of the preview page; empty without a preview surface.
    virtual std::vector<std::uint8_t> previewSnapshot(int width, bool checkerboard) = 0;
    // False when there is no server or it did not start.
    virtual bool sendPacket(const std::string& packetJson) = 0;
    // The client-program server's log ring; never null.
    virtual std::shared_ptr<LumoraLog> log() const = 0;
};

// Puts the LumoraChannel face on any channel type that offers these
// operations (the application's Channel), so the routes need not know it.
template <typename ChannelType>
class LumoraChannelOf final : public LumoraChannel {
public:
    explicit LumoraChannelOf(std::shared_ptr<ChannelType> channel) : channel_(std::move(channel)) {}

    ChannelConfig config() const override { return channel_->config(); }
    bool reloadLayouts() override { return channel_->reloadLayouts(); }
    std::optional<std::string> inspect(const std::string& layout) override { return channel_->inspect(layout); }
    std::vector<std::uint8_t> previewSnapshot(int width, bool checkerboard) override {
        return channel_->previewSnapshot(width, checkerboard);
    }
    bool sendPacket(const std::string& packetJson) override { return channel_->sendPacket(packetJson); }
    std::shared_ptr<LumoraLog> log() const override { return channel_->serverLog(); }

private:
    std::shared_ptr<ChannelType> channel_;
};

template <typename ChannelType>
std::shared_ptr<LumoraChannel> lumoraChannelOf(std::shared_ptr<ChannelType> channel) {
    if (!channel) return nullptr;
    return std::make_shared<LumoraChannelOf<ChannelType>>(std::move(channel));
}

// What the application hands to the layout routes and the layout file
// serving. `channel` and `layoutsFolder` are always set; without
// `scenePage` designer scenes are neither listed nor served.
struct LumoraHost {
    std::function<std::shared_ptr<LumoraChannel>(const std::string& id)> channel;
    std::function<std::filesystem::path(const ChannelConfig&)> layoutsFolder;
    // The page of a designer scene; the URL is already escaped for an attribute.
    std::function<std::string(const std::string& sceneUrl)> scenePage;
};

// A channel is a Lumora channel when its source is exactly "lumora".
inline bool isLumoraChannel(const ChannelConfig& config) { return config.source == "lumora"; }

} // namespace qn::channel
