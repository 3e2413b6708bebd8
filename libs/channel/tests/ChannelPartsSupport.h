#pragma once

// The channel's parts as members a test may set, and replace while the
// channel lives: the channel made with parts() asks them each time it needs a
// part. The output and input factories fall back to makeOutput and makeInput
// while empty; any other member still empty when parts() is called gets the
// channel's own part.

#include <utility>

#include <qn/channel/Channel.h>
#include <qn/channel/ChannelParts.h>

namespace qn::test {

struct ReplaceableParts {
    channel::ChannelParts::OutputFactory outputFactory;
    channel::ChannelParts::InputFactory inputFactory;
    channel::ChannelParts::PageFactory pageFactory;
    channel::ChannelParts::FrameSyncFactory frameSyncFactory;
    channel::ChannelParts::MediaLayersFactory mediaLayersFactory;
    channel::ChannelParts::CaptureFactory captureFactory;
    channel::ChannelParts::ThreadStarter threadStarter;
    scanout::TimeSource* timeSource = nullptr;

    template <typename Member>
    auto forward(Member member) {
        return [this, member](auto&&... args) { return (this->*member)(std::forward<decltype(args)>(args)...); };
    }

    channel::ChannelParts parts() {
        channel::ChannelParts p;
        p.outputs = [this](const channel::OutputConfig& config, const std::shared_ptr<capture::GpuContext>& gpu) {
            return outputFactory ? outputFactory(config, gpu) : channel::makeOutput(config, gpu);
        };
        p.input = [this](const channel::ChannelConfig& config) {
            return inputFactory ? inputFactory(config) : channel::makeInput(config);
        };
        if (pageFactory) p.page = forward(&ReplaceableParts::pageFactory);
        if (frameSyncFactory) p.frameSync = forward(&ReplaceableParts::frameSyncFactory);
        if (mediaLayersFactory) p.mediaLayers = forward(&ReplaceableParts::mediaLayersFactory);
        if (captureFactory) p.capture = forward(&ReplaceableParts::captureFactory);
        if (threadStarter) p.threadStarter = forward(&ReplaceableParts::threadStarter);
        p.time = timeSource;
        return p;
    }

};

} // namespace qn::test
