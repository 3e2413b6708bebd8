#pragma once

// The output of type "record": records the channel's picture and sound into
// files on request. Starting the output only checks the codec; recordings
// start and stop through startRecording and stopRecording.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <qn/scanout/OutputOptions.h>
#include <qn/scanout/RecordingPipeline.h>
#include <qn/scanout/VideoMode.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::scanout {

class RecordOutput final : public VideoOutput {
public:
    using Options = RecordOutputOptions;
    using Recording = qn::scanout::Recording;

    explicit RecordOutput(Options options);
    ~RecordOutput() override;

    std::string_view type() const override { return "record"; }
    bool start(const VideoMode& mode) override;
    void stop() override;
    FrameFormat frameFormat() const override;
    bool wantsVideo() const override { return true; }
    bool isIdle() const override;
    void sendVideo(const FrameView& frame) override;
    void sendAudio(const AudioBlock& audio) override;
    OutputStatus status() const override;

    bool startRecording(std::string* error = nullptr);
    void stopRecording();

    // Replaces the free-space query of the recordings started afterwards.
    void setFreeSpaceQuery(FreeSpaceQuery query);

private:
    std::shared_ptr<Recording> currentRecording() const;

    Options options_;
    VideoMode mode_;
    FreeSpaceQuery freeSpace_;
    std::recursive_mutex lifecycleLock_;
    mutable std::mutex statusLock_;
    std::int32_t state_ = OutputStopped;
    std::string message_;
    std::shared_ptr<Recording> recording_;
};

} // namespace qn::scanout
