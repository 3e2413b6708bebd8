#pragma once

#include <atomic>
#include <functional>
#include <string>

struct pa_mainloop;

namespace qn::scanout {
class AudioFifo;
}

namespace qn::scanout::platform {

// The device side of one audio device output: a PulseAudio playback stream
// driven by a main loop of its own on the output's render thread.
class PulsePlayback {
public:
    PulsePlayback();
    ~PulsePlayback();
    PulsePlayback(const PulsePlayback&) = delete;
    PulsePlayback& operator=(const PulsePlayback&) = delete;

    // Any thread: ends the render thread's current wait at once.
    void wake();
    // On the render thread: waits `ms`, less when `running` turns false and wake() is called.
    void pause(int ms, const std::atomic<bool>& running);

    // On the render thread: opens the sink (empty = the default one), hands
    // the set-up result to `started` (empty = playing), then fills the stream
    // from `fifo` until `running` is false or the device fails. Returns the
    // failure text, empty when stopped or when the set-up failed.
    std::string run(const std::string& device, AudioFifo& fifo, const std::atomic<bool>& running,
                    const std::atomic<float>& volume, const std::function<void(const std::string&)>& started);

private:
    pa_mainloop* loop_;
};

// The highest scheduling priority this process may take for the calling
// thread: real time where permitted, else the lowest nice value allowed.
void raiseAudioThreadPriority();

} // namespace qn::scanout::platform
