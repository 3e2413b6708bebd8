// The writer's side of a recording: segment files, video packets and sound.

#include <qn/scanout/RecordingPipeline.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
}

#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/Ffmpeg.h>
#include <qn/web/Log.h>

namespace qn::scanout {
namespace {

constexpr AVRational sampleTimeBase{1, 48000};

} // namespace

bool Recording::openSegmentFile(std::string& error) {
    const auto path = folder_ / segmentFileName(baseName_, segment_, codec_.extension);
    const std::string pathText = pathToUtf8(path);
    const std::string muxer(codec_.muxer);
    int r = avformat_alloc_output_context2(&output_, nullptr, muxer.c_str(), pathText.c_str());
    if (r < 0 || !output_) {
        error = ffmpegErrorText(r < 0 ? r : AVERROR(ENOMEM));
        output_ = nullptr;
        return false;
    }
    auto failed = [&](int code, bool opened) {
        error = pathText + ": " + ffmpegErrorText(code);
        if (opened) disk_->closeFile(output_->pb);
        avformat_free_context(output_);
        output_ = nullptr;
        videoStream_ = audioStream_ = nullptr;
        if (opened) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
        return false;
    };
    videoStream_ = avformat_new_stream(output_, nullptr);
    if (!videoStream_) return failed(AVERROR(ENOMEM), false);
    r = avcodec_parameters_from_context(videoStream_->codecpar, streamEncoder_);
    if (r < 0) return failed(r, false);
    videoStream_->time_base = streamEncoder_->time_base;
    videoStream_->avg_frame_rate = streamEncoder_->framerate;
    audioStream_ = nullptr;
    if (options_.audio) {
        audioStream_ = avformat_new_stream(output_, nullptr);
        if (!audioStream_) return failed(AVERROR(ENOMEM), false);
        if (audioEncoder_) {
            r = avcodec_parameters_from_context(audioStream_->codecpar, audioEncoder_);
            if (r < 0) return failed(r, false);
        } else {
            AVCodecParameters* p = audioStream_->codecpar;
            p->codec_type = AVMEDIA_TYPE_AUDIO;
            p->codec_id = AV_CODEC_ID_PCM_S24LE;
            av_channel_layout_default(&p->ch_layout, 2);
            p->sample_rate = 48000;
            p->bits_per_coded_sample = 24;
            p->block_align = 6;
        }
        audioStream_->time_base = sampleTimeBase;
    }
    std::string openError;
    output_->pb = disk_->openFile(path, openError);
    if (!output_->pb) {
        error = pathText + ": " + openError;
        avformat_free_context(output_);
        output_ = nullptr;
        videoStream_ = audioStream_ = nullptr;
        return false;
    }
    output_->flags |= AVFMT_FLAG_CUSTOM_IO;
    r = avformat_write_header(output_, nullptr);
    if (r < 0) return failed(r, true);
    std::lock_guard lock(infoLock_);
    file_ = pathText;
    return true;
}

void Recording::finishSegmentFile() {
    if (!output_) return;
    const std::string path = file();
    const int r = av_write_trailer(output_);
    if (r < 0) logError("Recording {}: {}", path, ffmpegErrorText(r));
    const int closed = disk_->closeFile(output_->pb);
    if (r >= 0 && closed < 0) logError("Recording {}: {}", path, ffmpegErrorText(closed));
    avformat_free_context(output_);
    output_ = nullptr;
    videoStream_ = audioStream_ = nullptr;
    if (framesOut_ == 0) {
        std::error_code ignored;
        std::filesystem::remove(utf8Path(path), ignored);
    }
    logInfo("Recorded {}", path);
}

bool Recording::changeSegment(std::int64_t pts) {
    finishSegmentFile();
    // The reserve went into finishing that file: no next one on this disk.
    if (diskFilled()) return false;
    ++segment_;
    segmentStart_ = pts;
    audioOffset_ = audioEncoder_ ? samplesForFrames(pts, mode_.rate) : samplesWritten_;
    std::string error;
    if (!openSegmentFile(error)) {
        fail(error);
        return false;
    }
    return true;
}

bool Recording::writeVideoPacket(AVPacket* packet, std::int64_t pts, bool isKey) {
    if (segmentFrames_ > 0 && isKey && pts - segmentStart_ >= segmentFrames_ && !changeSegment(pts)) {
        av_packet_unref(packet);
        return false;
    }
    packet->stream_index = videoStream_->index;
    packet->pts = pts - segmentStart_;
    packet->dts = (packet->dts == AV_NOPTS_VALUE ? pts : packet->dts) - segmentStart_;
    packet->duration = 1;
    av_packet_rescale_ts(packet, streamEncoder_->time_base, videoStream_->time_base);
    const int size = packet->size;
    const int r = av_interleaved_write_frame(output_, packet);
    if (r < 0) {
        if (!diskFilled()) fail(ffmpegErrorText(r));
        return false;
    }
    bytes_ += size;
    ++framesOut_;
    largestPacket_ = std::max<std::int64_t>(largestPacket_, size);
    if (diskFilled()) return false;
    return writeSoundUpTo(samplesForFrames(pts + 1, mode_.rate));
}

bool Recording::writeEncodedPackets() {
    for (;;) {
        const int r = avcodec_receive_packet(videoEncoder_, videoPacket_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            fail(ffmpegErrorText(r));
            return false;
        }
        const bool key = videoPacket_->flags & AV_PKT_FLAG_KEY;
        if (!writeVideoPacket(videoPacket_, videoPacket_->pts, key)) return false;
    }
}

bool Recording::writeLastPacketAt(std::int64_t count) {
    const int r = av_packet_ref(videoPacket_, lastPacket_);
    if (r < 0) {
        fail(ffmpegErrorText(r));
        return false;
    }
    videoPacket_->dts = count;
    return writeVideoPacket(videoPacket_, count, true);
}

bool Recording::repeatPreviousPacket(std::int64_t& count) {
    if (!writeLastPacketAt(count)) return false;
    ++framesDropped_;
    ++count;
    return true;
}

bool Recording::writeSlot(Slot& slot, std::int64_t& count) {
    if (!codec_.intra) {
        framesDropped_ += slot.pts - count;
        count = slot.pts;
        AVFrame* input = slot.picture;
        int r = 0;
        if (videoEncoder_->hw_frames_ctx) {
            // A hardware encoder reads from its own pool: upload the picture.
            av_frame_unref(devicePicture_);
            r = av_hwframe_get_buffer(videoEncoder_->hw_frames_ctx, devicePicture_, 0);
            if (r >= 0) r = av_hwframe_transfer_data(devicePicture_, slot.picture, 0);
            devicePicture_->pts = slot.picture->pts;
            tagRecordingPicture(devicePicture_, videoEncoder_);
            input = devicePicture_;
        }
        if (r >= 0) r = avcodec_send_frame(videoEncoder_, input);
        if (r < 0) {
            fail(ffmpegErrorText(r));
            return false;
        }
        ++count;
        return writeEncodedPackets();
    }
    while (count < slot.pts)
        if (!repeatPreviousPacket(count)) return false;
    av_packet_unref(lastPacket_);
    av_packet_move_ref(lastPacket_, slot.packet);
    if (!writeLastPacketAt(count)) return false;
    ++count;
    return true;
}

bool Recording::writeSoundUpTo(std::int64_t samplePosition) {
    if (!audioStream_) return true;
    std::vector<float> left;
    std::vector<float> right;
    {
        std::lock_guard lock(ringLock_);
        std::int64_t n = std::min<std::int64_t>(std::int64_t(left_.size()), samplePosition - samplesWritten_);
        if (audioEncoder_) {
            const int frameSize = std::max(1, audioEncoder_->frame_size);
            n = n < frameSize ? 0 : n / frameSize * frameSize;
        }
        if (n <= 0) return true;
        left.assign(left_.begin(), left_.begin() + n);
        right.assign(right_.begin(), right_.begin() + n);
        left_.erase(left_.begin(), left_.begin() + n);
        right_.erase(right_.begin(), right_.begin() + n);
    }
    const std::int64_t n = std::int64_t(left.size());
    if (audioEncoder_) {
        const int frameSize = std::max(1, audioEncoder_->frame_size);
        for (std::int64_t at = 0; at < n; at += frameSize) {
            int r = av_frame_make_writable(audioPicture_);
            if (r < 0) {
                fail(ffmpegErrorText(r));
                return false;
            }
            std::memcpy(audioPicture_->data[0], left.data() + at, sizeof(float) * std::size_t(frameSize));
            std::memcpy(audioPicture_->data[1], right.data() + at, sizeof(float) * std::size_t(frameSize));
            audioPicture_->pts = samplesWritten_;
            samplesWritten_ += frameSize;
            r = avcodec_send_frame(audioEncoder_, audioPicture_);
            if (r < 0 || !writeAacPackets()) {
                if (r < 0) fail(ffmpegErrorText(r));
                return false;
            }
        }
        return true;
    }
    int r = av_new_packet(audioPacket_, int(n * 6));
    if (r < 0) {
        fail(ffmpegErrorText(r));
        return false;
    }
    std::uint8_t* out = audioPacket_->data;
    auto put = [&out](float sample) {
        const float v = std::clamp(sample, -1.0f, 1.0f);
        const auto value = static_cast<std::int32_t>(v * 8388607.0f);
        out[0] = std::uint8_t(value & 0xFF);
        out[1] = std::uint8_t((value >> 8) & 0xFF);
        out[2] = std::uint8_t((value >> 16) & 0xFF);
        out += 3;
    };
    for (std::int64_t i = 0; i < n; ++i) {
        put(left[std::size_t(i)]);
        put(right[std::size_t(i)]);
    }
    audioPacket_->stream_index = audioStream_->index;
    audioPacket_->pts = audioPacket_->dts = samplesWritten_ - audioOffset_;
    audioPacket_->duration = n;
    audioPacket_->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(audioPacket_, sampleTimeBase, audioStream_->time_base);
    r = av_interleaved_write_frame(output_, audioPacket_);
    if (r < 0) {
        if (!diskFilled()) fail(ffmpegErrorText(r));
        return false;
    }
    samplesWritten_ += n;
    bytes_ += n * 6;
    return !diskFilled();
}

bool Recording::writeAacPackets() {
    for (;;) {
        int r = avcodec_receive_packet(audioEncoder_, audioPacket_);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            fail(ffmpegErrorText(r));
            return false;
        }
        audioPacket_->stream_index = audioStream_->index;
        audioPacket_->pts -= audioOffset_;
        audioPacket_->dts -= audioOffset_;
        av_packet_rescale_ts(audioPacket_, sampleTimeBase, audioStream_->time_base);
        const int size = audioPacket_->size;
        r = av_interleaved_write_frame(output_, audioPacket_);
        if (r < 0) {
            if (!diskFilled()) fail(ffmpegErrorText(r));
            return false;
        }
        bytes_ += size;
        if (diskFilled()) return false;
    }
}

bool Recording::drainAac() {
    const int r = avcodec_send_frame(audioEncoder_, nullptr);
    if (r < 0 && r != AVERROR_EOF) {
        fail(ffmpegErrorText(r));
        return false;
    }
    return writeAacPackets();
}

} // namespace qn::scanout
