#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <qn/scanout/FrameClock.h>
#include <qn/scanout/InputStatusBoard.h>
#include <qn/scanout/MediaDecode.h>
#include <qn/scanout/VideoInput.h>

namespace qn::scanout {

// Plays a media file (video, sound or one picture) as a live input: a thread
// of its own decodes a little ahead and hands pictures and sound on at the
// pace of the file's time stamps. Plays, pauses, seeks and loops on command;
// a file that cannot be opened is tried again every 2 s.
class FileInput : public VideoInput {
public:
    struct Options {
        std::string path;
        bool loop = true;
        bool play = true;
        bool hardwareDecode = true;
        bool repeat = false; // hand the picture on again every 100 ms while none is due
        std::int32_t maxWidth = 0;
        std::int32_t maxHeight = 0;
    };

    struct PlayState {
        bool playing = false;
        bool ended = false;
        bool still = false;
        bool loop = false;
        double position = 0.0;
        double duration = 0.0;
    };

    explicit FileInput(Options options);
    ~FileInput() override;
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    std::string_view type() const override { return "file"; }
    bool start(InputVideoCallback onVideo, InputAudioCallback onAudio) override;
    void stop() override;
    InputStatus status() const override;
    double cpuSeconds() const override { return cpu_.seconds(); }

    void play();
    void pause();
    void restart(bool play);
    void seek(double seconds);
    void setLoop(bool loop);
    PlayState playState() const;

    struct Decoder;

private:
    void run();
    void wake();
    void setStatus(std::int32_t state, const std::string& message);

    const Options options_;
    const std::string name_; // for log lines
    InputVideoCallback onVideo_;
    InputAudioCallback onAudio_;
    ThreadCpuTime cpu_;
    std::thread thread_;

    std::atomic<bool> running_{false};
    std::atomic<bool> playing_{false};
    std::atomic<bool> loop_;
    std::atomic<double> seekTarget_{-1.0};
    std::atomic<std::uint64_t> controls_{0};
    std::mutex controlMutex_;
    std::condition_variable controlWake_;

    InputStatusBoard status_;
    std::atomic<std::int64_t> framesIn_{0};

    std::atomic<double> position_{0.0};
    std::atomic<double> duration_{0.0};
    std::atomic<bool> ended_{false};
    std::atomic<bool> still_{false};

    friend struct Decoder;
};

} // namespace qn::scanout
