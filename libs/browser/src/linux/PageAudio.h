#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qn::browser {

// A page's sound through PulseAudio: a null sink of its own (the engine
// plays into it through PULSE_SINK) read from its monitor as float 48 kHz
// stereo. When the server goes away the reader makes the sink again under
// the same name once a server answers, so the engine's next stream finds it.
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

    // Null (with the reason) when no PulseAudio server can be reached.
    static std::unique_ptr<PageAudio> create(const std::string& sinkName, std::string* error);
    ~PageAudio();
    PageAudio(const PageAudio&) = delete;
    PageAudio& operator=(const PageAudio&) = delete;

    const std::string& sinkName() const { return sinkName_; }
    // Reads on a thread of its own until stop.
    bool start(PacketFn onPacket, LostFn onLost, BackFn onBack, std::string* error);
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

    std::string sinkName_;
    std::unique_ptr<Server> server_; // the reader's while it runs
    std::atomic<bool> running_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::thread reader_;
    PacketFn onPacket_;
    LostFn onLost_;
    BackFn onBack_;
};

} // namespace qn::browser
