#include "lumoranative/ChannelHandle.h"

#include <qn/channel/Channel.h>
#include <qn/channel/LumoraHost.h>

namespace lumoranative {

namespace {

// The channel engine behind the application's channel seam. The engine has
// no status document, live update or page reload yet: those say so.
class EngineChannel final : public ChannelHandle {
public:
    explicit EngineChannel(std::shared_ptr<qn::channel::Channel> channel) : channel_(std::move(channel)) {}

    void setHooks(Hooks hooks) override {
        channel_->layoutsFolder = std::move(hooks.layoutsFolder);
        channel_->dataSources = std::move(hooks.dataSources);
        channel_->configChanged = std::move(hooks.configChanged);
        channel_->picturesChanged = std::move(hooks.picturesChanged);
    }
    ChannelConfig config() const override { return channel_->configCopy(); }
    bool start() override { return channel_->start(); }
    void stop() override { channel_->stop(); }
    bool isRunning() const override { return channel_->isStarted(); }
    bool setRecording(const std::string& outputId, bool on, std::string* error) override {
        return channel_->setRecording(outputId, on, error);
    }
    std::optional<qn::web::Json> status() override { return std::nullopt; }
    bool update(const ChannelConfig&, std::string* missing) override {
        *missing = "live channel update is not in this build yet";
        return false;
    }
    bool reload(bool, std::string* missing) override {
        *missing = "page reload is not in this build yet";
        return false;
    }
    std::optional<std::vector<std::uint8_t>> snapshot(unsigned width, bool checkerboard, std::string*) override {
        return qn::channel::snapshotJpeg(channel_->programSurfaceCopy(), static_cast<int>(width), checkerboard);
    }

    std::shared_ptr<qn::channel::LumoraChannel> lumoraChannel() override {
        return qn::channel::lumoraChannelOf(channel_);
    }

private:
    std::shared_ptr<qn::channel::Channel> channel_;
};

} // namespace

std::shared_ptr<ChannelHandle> createEngineChannel(const ChannelConfig& config,
                                                   std::shared_ptr<qn::capture::GpuContext> gpu, bool gpuRendering,
                                                   std::uint16_t controlPort, std::string*) {
    return std::make_shared<EngineChannel>(
        std::make_shared<qn::channel::Channel>(config, std::move(gpu), gpuRendering, controlPort));
}

} // namespace lumoranative
