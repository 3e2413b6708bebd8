#pragma once

namespace qn::browser {

// Where a page's sound goes: the channel adapts its audio FIFO to this.
// Samples are float at 48 kHz, one array per channel (two here).
class AudioSink {
public:
    virtual ~AudioSink() = default;
    // Called on an audio thread of the browser source.
    virtual void write(const float* const* channels, int channelCount, int frames) = 0;
};

} // namespace qn::browser
