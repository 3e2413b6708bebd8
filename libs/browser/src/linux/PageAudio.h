#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qn::browser {

// A page's sound through PulseAudio: a null sink of its own (the engine
// plays into it through PULSE_SINK) read from its monitor as float 48 kHz
// stereo. When the server goes away the reader makes the sink again under
// the same name once a server answers, so the engine's next stream finds it.
// The engine's playback streams on the sink tell when the page's sound
// really starts and stops; the monitor runs in silence too.
class PageAudio {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int framesPerPacket = 480;
    // Waits between attempts to reach the server again: doubled from the
    // first up to the last.
    static constexpr int firstRetryMs = 250;
    static constexpr int longestRetryMs = 2000;

    using PacketFn = std::function<void(const float* const* planes, int channelCount, int frames)>;
    // The reader lost the monitor (with the server's reason); it tries again by itself.
    using LostFn = std::function<void(const std::string& reason)>;
    // The sink and its monitor are there again.
    using BackFn = std::function<void()>;
    // The page's sound started or stopped; on the reading thread, or on the
    // caller of stop.
    using StreamFn = std::function<void(bool playing)>;

    // Null (with the reason) when no PulseAudio server can be reached.
    static std::unique_ptr<PageAudio> create(const std::string& sinkName, std::string* error);
    ~PageAudio();
    PageAudio(const PageAudio&) = delete;
    PageAudio& operator=(const PageAudio&) = delete;

    const std::string& sinkName() const { return sinkName_; }
    // Reads on a thread of its own until stop.
    bool start(PacketFn onPacket, LostFn onLost, BackFn onBack, StreamFn onStream, std::string* error);
    // Ends the reading; sound that was playing is reported stopped.
    void stop();

    struct Server;

private:
    PageAudio() = default;
    void* openMonitor(std::string* error);
    // Reader thread: the sink made again where the server lost it, and its monitor.
    void* reconnect();
    // Reader thread: false when stopped meanwhile.
    bool pause(int ms);
    void readLoop(void* stream);
    // The engine's streams, followed on the control connection (reader thread).
    bool watchStreams(std::string* error);
    void dispatchEvents();
    void streamSeen(std::uint32_t index, std::uint32_t sink);
    void streamGone(std::uint32_t index);
    void endStreams();

    std::string sinkName_;
    std::unique_ptr<Server> server_; // the reader's while it runs
    std::atomic<bool> running_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread reader_;
    PacketFn onPacket_;
    LostFn onLost_;
    BackFn onBack_;
    StreamFn onStream_;
    std::uint32_t sinkIndex_ = UINT32_MAX;
    bool watching_ = false;           // the reading thread's while it runs
    std::set<std::uint32_t> streams_; // the engine's streams on the sink
};

} // namespace qn::browser
