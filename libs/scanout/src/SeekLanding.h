#pragma once

// Seeks that land on the picture they ask for. A demuxer without an index
// (program and transport streams) finds a time by searching the file and can
// land just after the key picture before it, so that decoding starts a group
// of pictures late, or not at all near the end. When the first picture after
// a seek lies past the target, or the file ends before one comes, the caller
// seeks again from further back (1 s, then twice as far each time, at most
// 32 s), or from the start of the file once that lies within reach.

struct AVFormatContext;

namespace qn::scanout {

class SeekLanding {
public:
    SeekLanding(AVFormatContext* format, double startTime) : format_(format), startTime_(startTime) {}

    // Seeks to `target` seconds of the file (0 or less: its start); the
    // caller flushes its decoders.
    void seek(double target);
    // The first picture after a seek came out at `time`: true when it lies
    // past the target and seekFurtherBack is due. Later pictures pass.
    bool landedLate(double time);
    // The file ended with no picture since a seek: true when seekFurtherBack is due.
    bool endedEarly() const { return checking_ && canStepBack(); }
    // The next seek from further back; the caller flushes its decoders and
    // drops what it decoded since the last seek.
    void seekFurtherBack();

private:
    bool canStepBack() const { return !fromStart_ && backSeconds_ <= kMostBackSeconds; }
    void seekToStart();
    void seekToTime(double seconds);

    static constexpr double kMostBackSeconds = 32.0;

    AVFormatContext* format_;
    double startTime_;
    double target_ = 0.0;
    double backSeconds_ = 1.0;
    bool fromStart_ = false;
    bool checking_ = false;
};

} // namespace qn::scanout
