#pragma once

// The output of type "ndi": publishes the channel's picture and sound as an
// NDI source. The render thread only copies a picture into a free buffer; a
// send thread hands it to the runtime asynchronously.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qn/scanout/NdiLib.h>
#include <qn/scanout/OutputOptions.h>
#include <qn/scanout/VideoMode.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::scanout {

class NdiOutput final : public VideoOutput {
public:
    using Options = NdiOutputOptions;

    explicit NdiOutput(Options options);
    ~NdiOutput() override;

    std::string_view type() const override { return "ndi"; }
    bool start(const VideoMode& mode) override;
    void stop() override;
    FrameFormat frameFormat() const override;
    bool wantsVideo() const override { return true; }
    bool wantsFrame() const override;
    bool isIdle() const override { return false; }
    void sendVideo(const FrameView& frame) override;
    void sendAudio(const AudioBlock& audio) override;
    bool isClock() const override { return false; }
    bool waitReady(std::int32_t) override { return true; }
    OutputStatus status() const override;

    // The bytes of each picture buffer (for tests).
    std::size_t bufferBytes(int index) const { return buffers_[std::size_t(index)].size(); }

private:
    static constexpr int kBuffers = 4;

    struct Picture {
        int index = -1;
        int width = 0;
        int height = 0;
        PixelFormat format = PixelFormat::UYVY;
        std::size_t stride = 0;
    };

    void sendLoop();
    void fail(const std::string& text);

    Options options_;
    VideoMode mode_;
    const NdiTable* ndi_ = nullptr;
    NDIlib_send_instance_t sender_ = nullptr;
    std::array<std::vector<std::uint8_t>, kBuffers> buffers_;

    std::mutex lock_;
    std::condition_variable wake_;
    Picture pending_;
    int sending_ = -1;
    int held_ = -1;
    bool stopping_ = false;
    std::thread sendThread_;

    std::atomic<std::int64_t> framesOut_{0};
    std::atomic<std::int64_t> framesDropped_{0};
    std::vector<float> audio_;

    mutable std::mutex statusLock_;
    std::int32_t state_ = OutputStopped;
    std::string message_;

    std::atomic<std::int32_t> connections_{0};
    std::atomic<std::int64_t> lastVideoNs_{0};
    std::atomic<bool> tallyProgram_{false};
    std::atomic<bool> tallyPreview_{false};
};

} // namespace qn::scanout
