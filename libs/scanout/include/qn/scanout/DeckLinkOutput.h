#pragma once

// The output of type "decklink": plays the channel out of a DeckLink card's
// SDI connector through the driver's scheduled playback. The card is the
// channel's clock: waitReady lets a tick start when the card has room.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <qn/scanout/OutputOptions.h>
#include <qn/scanout/VideoMode.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::scanout {

namespace decklink {
class IDeckLink;
}

class DeckLinkOutput final : public VideoOutput {
public:
    using Options = DeckLinkOutputOptions;

    explicit DeckLinkOutput(Options options);
    ~DeckLinkOutput() override;
    DeckLinkOutput(const DeckLinkOutput&) = delete;
    DeckLinkOutput& operator=(const DeckLinkOutput&) = delete;

    std::string_view type() const override { return "decklink"; }
    bool start(const VideoMode& mode) override;
    void stop() override;
    FrameFormat frameFormat() const override;
    bool wantsVideo() const override { return true; }
    bool wantsFrame() const override { return true; }
    bool isIdle() const override { return false; }
    void sendVideo(const FrameView& frame) override;
    void sendAudio(const AudioBlock& audio) override;
    bool isClock() const override { return true; }
    bool waitReady(std::int32_t timeoutMs) override;
    OutputStatus status() const override;

    const Options& options() const { return options_; }

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual bool start(decklink::IDeckLink* device, std::uint32_t displayMode, const VideoMode& mode,
                           std::string& error) = 0;
        virtual void stop() = 0;
        virtual void sendVideo(const FrameView& frame) = 0;
        virtual void sendAudio(const AudioBlock& audio) = 0;
        virtual const char* apiName() const = 0;
        bool running = false;
    };
    template <class Gen>
    class Backend;

private:
    void fail(const std::string& text);

    Options options_;
    std::unique_ptr<Impl> backend_;

    mutable std::mutex frameLock_;
    std::condition_variable ready_;
    std::int32_t inFlight_ = 0;

    mutable std::mutex statusLock_;
    std::int32_t state_ = OutputStopped;
    std::string message_;

    std::atomic<std::int64_t> framesOut_{0};
    std::atomic<std::int64_t> framesDropped_{0};
    std::atomic<std::int64_t> framesLate_{0};

    template <class Gen>
    friend class Backend;
};

} // namespace qn::scanout
