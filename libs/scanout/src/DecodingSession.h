#pragma once

// One opening of a media file or stream: the FFmpeg contexts it holds, freed
// together, and the steps from a read packet to decoded frames that the file
// and the stream input run alike.

extern "C" {
#include <libavformat/avformat.h>
}

#include <qn/scanout/Ffmpeg.h>
#include <qn/scanout/FrameRate.h>

struct SwsContext;

namespace qn::scanout {

struct DecodingSession {
    AVFormatContext* format = nullptr;
    int videoIndex = -1;
    int audioIndex = -1;
    AVCodecContext* video = nullptr;
    AVCodecContext* audio = nullptr;
    FrameRate rate{0, 1};
    SwsContext* scaler = nullptr;
    AVFrame* converted = nullptr;
    AVFrame* decoded = nullptr;
    AVFrame* transfer = nullptr;
    AVPacket* packet = nullptr;
    HardwareDecoding hardware;

    DecodingSession() = default;
    DecodingSession(const DecodingSession&) = delete;
    DecodingSession& operator=(const DecodingSession&) = delete;
    virtual ~DecodingSession();

    // Streams other than the chosen video and audio are not read.
    void discardOtherStreams();
    // The frames and the packet the decoding runs need; false when one is missing.
    bool allocateFrames();
    // The stream's frame rate when FFmpeg can tell one from 1 to 240 fps; else unchanged.
    void takeGuessedRate(AVStream* stream);
    // The read packet to its decoder and what that decodes on; the packet is released.
    void decodePacket();
    // Every frame the decoder has ready, on to picture() or sound().
    void receive(AVCodecContext* decoder, bool isVideo);
    // A hardware picture copied to memory (into `transfer`), else the frame
    // itself; null when the copy fails.
    AVFrame* inMemory(AVFrame* frame);

protected:
    virtual void picture(AVFrame* frame) = 0;
    virtual void sound(const AVFrame& frame) = 0;
};

} // namespace qn::scanout
