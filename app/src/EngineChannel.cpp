#include "lumoranative/ChannelHandle.h"

#include <qn/channel/Channel.h>
#include <qn/channel/LumoraHost.h>

namespace lumoranative {

namespace {

// The channel engine behind the application's channel seam.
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
    std::optional<qn::web::Json> status() override { return channel_->status(); }
    bool update(const ChannelConfig& config, std::string* missing) override {
        if (channel_->update(config)) return true;
        *missing = "the channel did not start again with the new settings (see log)";
        return false;
    }
    bool reload(bool clearCache, std::string*) override {
        channel_->reload(clearCache);
        return true;
    }
    std::optional<std::vector<std::uint8_t>> snapshot(unsigned width, bool checkerboard, std::string*) override {
        return channel_->snapshot(static_cast<int>(width), checkerboard);
    }
    std::shared_ptr<qn::channel::LumoraChannel> lumoraChannel() override {
        return qn::channel::lumoraChannelOf(channel_);
    }
    std::optional<qn::web::Json> askPage(const std::string& question, const qn::web::Json& arguments,
                                         int timeoutMs) override {
        return channel_->askPage(question, arguments, timeoutMs);
    }
    qn::web::Json graphicsState() override { return channel_->graphicsState(); }
    bool pageReady() override { return channel_->pageReady(); }
    bool pageDown() override { return channel_->pageDown(); }
    void setPresenters(std::map<std::string, std::shared_ptr<qn::capture::WindowPresenter>> presenters) override {
        channel_->setPresenters(std::move(presenters));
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
