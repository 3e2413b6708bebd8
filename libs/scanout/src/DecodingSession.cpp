#include "DecodingSession.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

namespace qn::scanout {

DecodingSession::~DecodingSession() {
    av_packet_free(&packet);
    av_frame_free(&transfer);
    av_frame_free(&decoded);
    av_frame_free(&converted);
    sws_freeContext(scaler);
    avcodec_free_context(&audio);
    avcodec_free_context(&video);
    avformat_close_input(&format);
}

void DecodingSession::discardOtherStreams() {
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != videoIndex && static_cast<int>(i) != audioIndex)
            format->streams[i]->discard = AVDISCARD_ALL;
}

bool DecodingSession::allocateFrames() {
    decoded = av_frame_alloc();
    transfer = av_frame_alloc();
    packet = av_packet_alloc();
    return decoded && transfer && packet;
}

void DecodingSession::takeGuessedRate(AVStream* stream) {
    const AVRational guess = av_guess_frame_rate(format, stream, nullptr);
    if (guess.num > 0 && guess.den > 0) {
        const double fps = av_q2d(guess);
        if (fps >= 1.0 && fps <= 240.0) rate = {guess.num, guess.den};
    }
}

void DecodingSession::decodePacket() {
    if (packet->stream_index == videoIndex && video) {
        if (avcodec_send_packet(video, packet) >= 0) receive(video, true);
    } else if (packet->stream_index == audioIndex && audio) {
        if (avcodec_send_packet(audio, packet) >= 0) receive(audio, false);
    }
    av_packet_unref(packet);
}

void DecodingSession::receive(AVCodecContext* decoder, bool isVideo) {
    while (avcodec_receive_frame(decoder, decoded) >= 0) {
        if (isVideo) picture(decoded);
        else sound(*decoded);
        av_frame_unref(decoded);
    }
}

AVFrame* DecodingSession::inMemory(AVFrame* frame) {
    if (hardware.hwFormat == AV_PIX_FMT_NONE || frame->format != hardware.hwFormat) return frame;
    av_frame_unref(transfer);
    if (av_hwframe_transfer_data(transfer, frame, 0) < 0) return nullptr;
    av_frame_copy_props(transfer, frame);
    return transfer;
}

} // namespace qn::scanout
