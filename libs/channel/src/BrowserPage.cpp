#include "BrowserPage.h"

#include <qn/browser/BrowserSource.h>
#include <qn/capture/FrameSurface.h>
#include <qn/scanout/AudioFifo.h>

namespace qn::channel {
namespace {

// The page paints into the channel's frame surface...
class SurfaceTarget : public browser::PaintTarget {
public:
    explicit SurfaceTarget(std::shared_ptr<capture::FrameSurface> surface) : surface_(std::move(surface)) {}
    bool writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) override {
        return surface_->writePixels(bgra, width, height, stride);
    }

private:
    std::shared_ptr<capture::FrameSurface> surface_;
};

// ...and sounds into its audio FIFO.
class FifoSink : public browser::AudioSink {
public:
    explicit FifoSink(std::shared_ptr<scanout::AudioFifo> fifo) : fifo_(std::move(fifo)) {}
    void write(const float* const* channels, int channelCount, int frames) override {
        fifo_->write(channels, channelCount, frames);
    }

private:
    std::shared_ptr<scanout::AudioFifo> fifo_;
};

class BrowserPage : public ChannelPage {
public:
    explicit BrowserPage(std::shared_ptr<browser::BrowserSource> source) : source_(std::move(source)) {}
    void create(const std::string& url) override { source_->create(url); }
    void executeJavaScript(const std::string& script) override { source_->executeJavaScript(script); }
    void navigate(const std::string& url) override { source_->navigate(url); }
    void reload(bool clearCache) override { source_->reload(clearCache); }
    void setCss(const std::string& css) override { source_->setCss(css); }
    PageStatus status() const override {
        const auto s = source_->status();
        return {s.alive, s.loading, s.url, s.title, s.error, s.crashes};
    }
    void invalidate() override { source_->invalidate(); }
    void sendBeginFrame(std::chrono::steady_clock::time_point tickTime) override { source_->sendBeginFrame(tickTime); }
    void close() override { source_->close(); }

private:
    std::shared_ptr<browser::BrowserSource> source_;
};

} // namespace

std::shared_ptr<ChannelPage> makeBrowserPage(const PageSettings& settings, std::shared_ptr<capture::FrameSurface> surface,
                                             std::shared_ptr<scanout::AudioFifo> audio, std::string* error) {
    if (!surface) {
        if (error) *error = "no frame surface for the page";
        return nullptr;
    }
    browser::BrowserSource::Settings s;
    s.id = settings.id;
    s.width = settings.width;
    s.height = settings.height;
    s.frameRate = settings.frameRate;
    s.transparent = settings.transparent;
    s.sharedTexture = settings.sharedTexture;
    s.externalBeginFrame = settings.externalBeginFrame;
    s.audio = settings.audio && audio;
    s.css = settings.css;
    s.startScript = settings.startScript;
    s.onConsoleMessage = settings.onConsoleMessage;
    s.onLoadStart = settings.onLoadStart;
    s.onGone = settings.onGone;
    std::shared_ptr<browser::AudioSink> sink;
    if (s.audio) sink = std::make_shared<FifoSink>(std::move(audio));
    auto source = std::make_shared<browser::BrowserSource>(std::move(s), std::make_shared<SurfaceTarget>(surface),
                                                           std::move(sink));
    return std::make_shared<BrowserPage>(std::move(source));
}

} // namespace qn::channel
