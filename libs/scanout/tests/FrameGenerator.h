#pragma once

// Feeds a recording like the channel's render thread does: one BGRA picture
// and the tick's sound per frame, a solid colour and a test tone (1 kHz on
// the left, 500 Hz on the right, amplitude 0.5).

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <thread>
#include <vector>

#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/FrameRate.h>
#include <qn/scanout/FrameView.h>
#include <qn/scanout/VideoOutput.h>

namespace qn::scanout::test {

inline float toneSample(int channel, std::int64_t position) {
    const double frequency = channel == 0 ? 1000.0 : 500.0;
    return float(0.5 * std::sin(2.0 * std::numbers::pi * frequency * double(position) / 48000.0));
}

class FrameGenerator {
public:
    FrameGenerator(int width, int height, FrameRate rate, std::uint8_t b = 200, std::uint8_t g = 120,
                   std::uint8_t r = 40, std::uint8_t a = 255)
        : width_(width), height_(height), rate_(rate), pixels_(std::size_t(width) * 4 * height) {
        for (std::size_t i = 0; i < pixels_.size(); i += 4) {
            pixels_[i] = b;
            pixels_[i + 1] = g;
            pixels_[i + 2] = r;
            pixels_[i + 3] = a;
        }
    }

    FrameView frame(std::uint64_t number) const {
        FrameView view;
        view.format = PixelFormat::BGRA;
        view.width = width_;
        view.height = height_;
        view.data = pixels_.data();
        view.size = pixels_.size();
        view.stride = std::size_t(width_) * 4;
        view.frameNumber = number;
        return view;
    }

    // The tone for frame `index` of the stream, continuing where it left off.
    AudioBlock audio(std::int64_t index, int channels = 2) {
        const int samples = samplesOfFrame(index, rate_);
        left_.resize(std::size_t(samples));
        right_.resize(std::size_t(samples));
        for (int i = 0; i < samples; ++i) {
            left_[std::size_t(i)] = toneSample(0, position_ + i);
            right_[std::size_t(i)] = toneSample(1, position_ + i);
        }
        position_ += samples;
        pointers_[0] = left_.data();
        pointers_[1] = right_.data();
        AudioBlock block;
        block.channels = pointers_;
        block.channelCount = channels;
        block.samplesPerChannel = samples;
        block.tickIndex = std::uint64_t(index);
        return block;
    }

    // Hands `count` frames (numbers first, first + 1, ...) with their sound to
    // the sink, pausing `pauseMs` between frames as a render tick would.
    template <typename Sink>
    void run(Sink& sink, int count, std::uint64_t first = 0, int pauseMs = 3, bool sound = true) {
        for (int i = 0; i < count; ++i) {
            sink.video(frame(first + std::uint64_t(i)));
            if (sound) sink.sound(audio(i));
            if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }

private:
    int width_;
    int height_;
    FrameRate rate_;
    std::vector<std::uint8_t> pixels_;
    std::vector<float> left_;
    std::vector<float> right_;
    const float* pointers_[2] = {nullptr, nullptr};
    std::int64_t position_ = 0;
};

} // namespace qn::scanout::test
