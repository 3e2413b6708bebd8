#pragma once

#include "lumoranative/ChannelSection.h"

#include <qn/web/Json.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qn::channel {
class DataSources;
class LumoraChannel;
}

namespace qn::capture {
class GpuContext;
class WindowPresenter;
}

namespace lumoranative {

// What the application and its routes call of the one channel. The channel
// engine implements it; operations it does not offer yet say so (the routes
// then answer 503 naming what is missing) instead of pretending.
class ChannelHandle {
public:
    virtual ~ChannelHandle() = default;

    struct Hooks {
        std::function<std::filesystem::path(const ChannelConfig&)> layoutsFolder;
        std::shared_ptr<qn::channel::DataSources> dataSources;
        std::function<void()> configChanged;
        std::function<void()> picturesChanged;
    };
    // Set once, before any start.
    virtual void setHooks(Hooks hooks) = 0;

    virtual ChannelConfig config() const = 0;
    virtual bool start() = 0;
    virtual void stop() = 0; // harmless when not running
    virtual bool isRunning() const = 0;
    virtual bool setRecording(const std::string& outputId, bool on, std::string* error) = 0;

    // None: the engine has no such operation yet; the text names it.
    virtual std::optional<qn::web::Json> status() = 0;
    virtual bool update(const ChannelConfig& config, std::string* missing) = 0;
    virtual bool reload(bool clearCache, std::string* missing) = 0;
    // None with `missing` set: not offered; an empty picture: no frame yet.
    virtual std::optional<std::vector<std::uint8_t>> snapshot(unsigned width, bool checkerboard,
                                                              std::string* missing) = 0;
    // What the layout routes call of the channel; none for a channel without one.
    virtual std::shared_ptr<qn::channel::LumoraChannel> lumoraChannel() { return nullptr; }

    // The layout page's questions and reports (graphics); none, an empty
    // value and false for a channel without a layout page.
    virtual std::optional<qn::web::Json> askPage(const std::string& question, const qn::web::Json& arguments,
                                                 int timeoutMs) {
        (void)question, (void)arguments, (void)timeoutMs;
        return std::nullopt;
    }
    virtual qn::web::Json graphicsState() { return {}; }
    // The native views the render thread presents into; a channel without
    // a render loop drops them.
    virtual void setPresenters(std::map<std::string, std::shared_ptr<qn::capture::WindowPresenter>> presenters) {
        (void)presenters;
    }
    virtual bool pageReady() { return false; }
    // The page is gone for good: its engine stays down.
    virtual bool pageDown() { return false; }
};

using ChannelFactory = std::function<std::shared_ptr<ChannelHandle>(
    const ChannelConfig& config, std::shared_ptr<qn::capture::GpuContext> gpu, bool gpuRendering,
    std::uint16_t controlPort, std::string* error)>;

// The channel engine's channel (qn::channel::Channel) behind this seam.
std::shared_ptr<ChannelHandle> createEngineChannel(const ChannelConfig& config,
                                                   std::shared_ptr<qn::capture::GpuContext> gpu,
                                                   bool gpuRendering, std::uint16_t controlPort, std::string* error);

} // namespace lumoranative
