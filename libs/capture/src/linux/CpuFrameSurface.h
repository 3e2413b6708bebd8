#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include <qn/capture/FrameSurface.h>

#include "../CompositionKernels.h"
#include "../Kernels.h"
#include "CpuContext.h"

namespace qn::capture {

// A frame surface in memory. The frame is double-buffered: producers fill the
// back buffer holding only uploadLock and swap it in under pictureLock, so a
// conversion never waits for a slow paint. Lock order: previewLock or
// convertLock, then uploadLock, then pictureLock. Compositions take the
// context's composition lock first, then this surface's locks, then each
// source's pictureLock shared; a surface never reads itself.
class CpuFrameSurface final : public FrameSurface {
public:
    CpuFrameSurface(std::shared_ptr<CpuContext> context, int width, int height, bool rec709);

    bool setCaptureTexture(const CaptureTexture& texture, const CaptureRegion& region) override;
    bool setVideoFrame(const scanout::GpuVideoFrame& frame, FitMode fit) override;
    bool setPicture(const scanout::InputVideoFrame& frame, FitMode fit) override;
    void clear() override;
    bool writePixels(const std::uint8_t* bgra, int width, int height, std::size_t stride) override;
    void copyToField(int field) override;
    bool composeToField(int field, const PlacedLayer* layers, int count) override;
    bool composeFrom(FrameSurface* source, const PlacedLayer* layers, int count) override;
    bool compose(FrameSurface* a, FrameSurface* b, const TransitionParams& params, const KeyedLayer* layers,
                 int count) override;
    bool convert(const scanout::FrameFormat& format, std::uint64_t frameNumber, const FrameSink& sink,
                 const scanout::ConvertOptions& options) override;
    bool preview(int width, int height, const FrameSink& sink, bool checkerboard) override;

    std::uint64_t frameCount() const override { return frameCount_.load(); }
    // Conversion here is synchronous: there is no readback to be late.
    std::uint64_t lateReadbacks() const override { return 0; }
    int width() const override { return width_; }
    int height() const override { return height_; }

    bool rec709() const { return rec709_; }
    // One per distinct FrameFormat converted so far.
    std::size_t readbackSetCount() {
        std::lock_guard lock(convertLock_);
        return readbackSets_.size();
    }
    bool composed() const { return composed_.load(); }
    CpuContext& context() { return *context_; }
    // Placed layers draw only inside their boxes (on by default); off draws
    // every layer over the whole frame, for comparison.
    void setPlacedCulling(bool on) { culling_.store(on); }

    // The front frame for a composition that reads this surface: the caller
    // holds lockFrameShared from before frontFrame until unlockFrameShared.
    void lockFrameShared() { pictureLock_.lock_shared(); }
    void unlockFrameShared() { pictureLock_.unlock_shared(); }
    Picture frontFrame() const { return framePicture(); }

    // Calls fn(const Picture&) with the output picture of field (below 0: the
    // whole frame) while nobody can change it. For presenters.
    template <typename F>
    void readOutputPicture(int field, F&& fn) {
        std::shared_lock lock(pictureLock_);
        fn(outputPicture(field));
    }

    // Lets fn(page, target) draw the output picture of field & 1 from the
    // frame into the composed picture, then readers see composed pictures
    // until the next copyToField. False when the pictures cannot be made.
    template <typename F>
    bool writeComposed(int field, F&& fn) {
        std::unique_lock lock(pictureLock_);
        if (!ensureComposedPictures()) return false;
        fn(framePicture(), composedPictures_[field & 1].data());
        composed_.store(true);
        return true;
    }

private:
    struct ReadbackSet {
        scanout::FrameFormat format;
        std::vector<std::uint8_t> buffer;
    };

    Picture picture(const std::vector<std::uint8_t>& pixels) const;
    Picture framePicture() const { return picture(frames_[front_]); }
    // Caller holds pictureLock.
    Picture outputPicture(int field) const;
    bool ensureComposedPictures();
    ReadbackSet* readbackSet(const scanout::FrameFormat& format);
    void swapFrame();
    // Fills the back buffer with fn(back) under uploadLock, then swaps.
    template <typename F>
    void drawFrame(F&& fn) {
        std::lock_guard upload(uploadLock_);
        fn(frames_[front_ ^ 1].data());
        swapFrame();
        drawn_ = true;
    }
    // drawFrame for the picture operations, whose tables grow with their
    // sources: false, with the frame as it was, when memory runs out.
    template <typename F>
    bool drawPicture(F&& fn) {
        try {
            drawFrame(fn);
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    struct Sources;
    void placedParams(const PlacedLayer* layers, int count, FrameSurface* page, Sources& sources,
                      PlacedParams& params);

    const std::shared_ptr<CpuContext> context_;
    const int width_;
    const int height_;
    const bool rec709_;
    const std::size_t rowBytes_;

    std::mutex uploadLock_;
    std::shared_mutex pictureLock_;
    std::vector<std::uint8_t> frames_[2];
    int front_ = 0; // changes only under uploadLock and pictureLock
    // Under uploadLock: the frame was last drawn whole by a fit, a capture or
    // a composition; a paint then starts from transparent black, as the
    // frame's change of form clears it on a GPU.
    bool drawn_ = false;
    std::vector<std::uint8_t> fields_[2];
    std::vector<std::uint8_t> composedPictures_[2];
    std::atomic<bool> composed_{false};

    std::mutex convertLock_;
    std::vector<ReadbackSet> readbackSets_;

    std::mutex previewLock_;
    std::vector<std::uint8_t> previewBuffer_;

    std::atomic<std::uint64_t> frameCount_{0};
    std::atomic<bool> culling_{true};

    // Under uploadLock: tables and buffers of the picture kernels.
    PictureScratch pictureScratch_;
    PlacedParams placed_;
    TransitionKernelParams transition_;
};

} // namespace qn::capture
