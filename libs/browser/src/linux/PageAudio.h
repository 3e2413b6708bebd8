#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qn::browser {

// A page's sound through PulseAudio: a null sink of its own (the engine
// plays into it through PULSE_SINK) read from its monitor as float 48 kHz
// stereo.
class PageAudio {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int channels = 2;
    static constexpr int framesPerPacket = 480;

    using PacketFn = std::function<void(const float* const* planes, int channelCount, int frames)>;
    using ErrorFn = std::function<void(const std::string& message)>;

    // Null (with the reason) when no PulseAudio server can be reached.
    static std::unique_ptr<PageAudio> create(const std::string& sinkName, std::string* error);
    ~PageAudio();
    PageAudio(const PageAudio&) = delete;
    PageAudio& operator=(const PageAudio&) = delete;

    const std::string& sinkName() const { return sinkName_; }
    // Reads on a thread of its own until stop.
    bool start(PacketFn onPacket, ErrorFn onError, std::string* error);
    void stop();

    struct Server;

private:
    PageAudio() = default;
    void readLoop(void* stream);

    std::string sinkName_;
    std::unique_ptr<Server> server_;
    std::atomic<bool> running_{false};
    std::thread reader_;
    PacketFn onPacket_;
    ErrorFn onError_;
};

} // namespace qn::browser
