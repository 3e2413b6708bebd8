#pragma once

// The input of type "decklink" (a channel's "sdi" source): captures one SDI
// input of a DeckLink card, UYVY pictures and 48 kHz stereo sound, from the
// driver's callback thread. With the format "auto" it follows the signal.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <qn/scanout/InputOptions.h>
#include <qn/scanout/VideoInput.h>

namespace qn::scanout {

namespace decklink {
class IDeckLink;
}

class DeckLinkInput : public VideoInput {
public:
    using Options = DeckLinkInputOptions;

    explicit DeckLinkInput(Options options);
    ~DeckLinkInput() override;
    DeckLinkInput(const DeckLinkInput&) = delete;
    DeckLinkInput& operator=(const DeckLinkInput&) = delete;

    std::string_view type() const override { return "decklink"; }
    bool start(InputVideoCallback onVideo, InputAudioCallback onAudio) override;
    void stop() override;
    InputStatus status() const override;

    class Impl {
    public:
        virtual ~Impl() = default;
        virtual bool open(decklink::IDeckLink* card, std::string& error) = 0;
        virtual void stop() = 0;
        virtual const char* apiName() const = 0;
    };
    template <class Gen>
    class Backend;

private:
    void setState(std::int32_t state, const std::string& message);

    const Options options_;
    std::unique_ptr<Impl> backend_;
    InputVideoCallback onVideo_;
    InputAudioCallback onAudio_;

    mutable std::mutex statusLock_;
    InputStatus status_;
    std::atomic<std::int64_t> framesIn_{0};

    template <class Gen>
    friend class Backend;
};

} // namespace qn::scanout
