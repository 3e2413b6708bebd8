#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qn/capture/WindowPresenter.h>
#include <qn/channel/ChannelParts.h>
#include <qn/channel/ChannelStatistics.h>
#include <qn/channel/OutputSlot.h>
#include <qn/scanout/FrameClock.h>
#include <qn/scanout/VideoMode.h>

namespace qn::scanout {
class AudioFifo;
}

namespace qn::channel {

class WindowOutput;

// The native views handed over by the application; the render thread copies
// the map when `version` moved past what it took.
struct PresenterBoard {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<capture::WindowPresenter>> views;
    std::atomic<std::uint64_t> version{0};
    std::atomic<std::uint64_t> taken{0};
};

// Per output slot, fixed when the thread is started.
struct RenderSlotPlan {
    bool wantsInterlaced = false; // decklink or ndi asking for interlace, with an interlaced mode
    bool previewPicture = false;  // configured picture "preview"
    WindowOutput* window = nullptr;
    // Copied under the outputs mutex: a live change rewrites the slot's
    // settings while the render thread runs, so it never reads them.
    std::string outputId;
};

// Everything one run of the render thread works with.
struct RenderSetup {
    using TimePoint = std::chrono::steady_clock::time_point;

    std::string channelId;
    scanout::VideoMode mode;
    std::optional<scanout::VideoMode> interlacedMode;
    std::shared_ptr<capture::FrameSurface> program;
    std::shared_ptr<capture::FrameSurface> preview; // may be null
    std::shared_ptr<scanout::AudioFifo> audio;
    // Tells the page to paint for the tick's time; empty without a page or
    // without external begin-frames.
    std::function<void(TimePoint)> beginFrame;
    InputFrameSync* frameSync = nullptr;
    std::shared_ptr<MediaLayerComposer> mediaLayers;
    // Called at every 10-second retry pass on the render thread.
    std::function<void()> retryInput;
    PresenterBoard* presenters = nullptr;
    std::vector<RenderSlotPlan> plan; // one per slot
    scanout::TimeSource* time = nullptr; // null: the steady clock
    // The thread joins the "Playback" class (real-time where permitted).
    bool playbackClass = true;
};

// One run of the render thread: ticks until `running` is cleared, then stops
// the outputs whose slot asks for it. The slot list is read without a lock:
// it does not change while the thread runs.
void runRenderLoop(RenderSetup setup, std::vector<OutputSlot>& slots, const std::atomic<bool>& running,
                   ChannelStatistics& stats);

} // namespace qn::channel
