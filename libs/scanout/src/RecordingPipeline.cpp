#include <qn/scanout/RecordingPipeline.h>

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

#include <qn/scanout/AudioFifo.h>
#include <qn/scanout/Ffmpeg.h>
#include <qn/web/Log.h>

#include "linux/ThreadPriority.h"

namespace qn::scanout {
namespace {

const std::string diskFullText = "stopped: the disk is full";

int chooseWorkerCount() {
    const int processors = int(std::thread::hardware_concurrency());
    return std::clamp(processors / 3, 2, 6);
}

AVFrame* allocPicture(AVPixelFormat format, int width, int height) {
    AVFrame* picture = av_frame_alloc();
    if (!picture) return nullptr;
    picture->format = format;
    picture->width = width;
    picture->height = height;
    if (av_frame_get_buffer(picture, 0) < 0) av_frame_free(&picture);
    return picture;
}

} // namespace

Recording::Recording(RecordOutputOptions options, VideoMode mode, const RecordingCodec& codec)
    : options_(std::move(options)), mode_(std::move(mode)), codec_(codec) {}

Recording::~Recording() {
    stop();
    release();
}

std::string Recording::file() const {
    std::lock_guard lock(infoLock_);
    return file_;
}

std::size_t Recording::freeSlots() const {
    std::lock_guard lock(ringLock_);
    return std::size_t(std::count_if(slots_.begin(), slots_.end(),
                                     [](const Slot& s) { return s.state == SlotState::Free; }));
}

std::string Recording::message() const {
    std::lock_guard lock(infoLock_);
    return message_;
}

bool Recording::openWorkers(std::string& error) {
    const AVPixelFormat format = av_get_pix_fmt(std::string(codec_.pixelFormat).c_str());
    const int count = chooseWorkerCount();
    for (int i = 0; i < count; ++i) {
        auto worker = std::make_unique<Worker>();
        Worker& w = *worker;
        workers_.push_back(std::move(worker));
        if (codec_.intra) {
            w.encoder = openRecordingEncoder(codec_, mode_, error);
            if (!w.encoder) return false;
            w.picture = allocPicture(format, mode_.width, mode_.height);
            w.packet = av_packet_alloc();
            if (!w.picture || !w.packet) {
                error = "out of memory";
                return false;
            }
        }
        w.scaler = sws_getContext(mode_.width, mode_.height, AV_PIX_FMT_BGRA, mode_.width, mode_.height, format,
                                  SWS_BILINEAR | SWS_FULL_CHR_H_INT | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
        if (!w.scaler) {
            error = "no conversion to the codec's pixel format";
            return false;
        }
        if (codec_.colour) {
            const int* coefficients = sws_getCoefficients(mode_.height < 720 ? SWS_CS_ITU601 : SWS_CS_ITU709);
            sws_setColorspaceDetails(w.scaler, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
        }
    }
    return true;
}

bool Recording::open(std::string& error) {
    initFfmpeg();
    error.clear();
    if (mode_.width <= 0 || mode_.height <= 0 || mode_.rate.num <= 0 || mode_.rate.den <= 0) {
        error = "invalid video mode";
        return false;
    }
    if (!codec_.intra) {
        videoEncoder_ = openRecordingEncoder(codec_, mode_, error, &encoderName_);
        if (!videoEncoder_) return false;
        if (options_.audio) {
            audioEncoder_ = openAacEncoder(muxerWantsGlobalHeader(codec_.muxer), error);
            if (!audioEncoder_) return false;
            audioPicture_ = av_frame_alloc();
            if (audioPicture_) {
                audioPicture_->format = AV_SAMPLE_FMT_FLTP;
                audioPicture_->sample_rate = 48000;
                audioPicture_->nb_samples = audioEncoder_->frame_size;
                av_channel_layout_default(&audioPicture_->ch_layout, 2);
            }
            if (!audioPicture_ || av_frame_get_buffer(audioPicture_, 0) < 0) {
                error = "out of memory";
                return false;
            }
        }
    } else {
        encoderName_ = std::string(codec_.name);
    }
    if (!openWorkers(error)) return false;
    streamEncoder_ = codec_.intra ? workers_.front()->encoder : videoEncoder_;

    const AVPixelFormat format = av_get_pix_fmt(std::string(codec_.pixelFormat).c_str());
    slots_.resize(2 * (workers_.size() + 2));
    for (Slot& slot : slots_) {
        slot.buffer.resize(std::size_t(mode_.width) * 4 * std::size_t(mode_.height));
        slot.packet = av_packet_alloc();
        if (!codec_.intra) slot.picture = allocPicture(format, mode_.width, mode_.height);
        if (!slot.packet || (!codec_.intra && !slot.picture)) {
            error = "out of memory";
            return false;
        }
    }
    lastPacket_ = av_packet_alloc();
    videoPacket_ = av_packet_alloc();
    audioPacket_ = av_packet_alloc();
    devicePicture_ = av_frame_alloc();
    if (!lastPacket_ || !videoPacket_ || !audioPacket_ || !devicePicture_) {
        error = "out of memory";
        return false;
    }

    const std::string folderText = options_.folder.empty() ? defaultRecordingFolder() : options_.folder;
    folder_ = utf8Path(folderText);
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec || folderText.empty()) {
        error = fmt::format("folder {}: {}", folderText,
                            ec ? ec.message() : std::string("there is no videos folder"));
        return false;
    }
    baseName_ = recordingBaseName(options_.name, std::time(nullptr));
    for (int counter = 2; std::filesystem::exists(folder_ / segmentFileName(baseName_, 1, codec_.extension), ec) &&
                          counter < 100000;
         ++counter)
        baseName_ = recordingBaseName(options_.name, std::time(nullptr)) + fmt::format(" ({})", counter);
    segmentFrames_ = segmentLengthFrames(mode_.rate, options_.segmentMinutes);

    // Space for the index of the file in hand, so that a disk that fills
    // still leaves a playable file.
    disk_ = std::make_unique<RecordingDisk>();
    if (!disk_->makeReserve(folder_, baseName_, reserveFor(0), error)) return false;
    if (!openSegmentFile(error)) return false;
    logInfo("Recording to {} ({}, {} threads)", file(), encoderName_, workers_.size());

    for (auto& worker : workers_) worker->thread = std::thread([this, w = worker.get()] { workerLoop(*w); });
    writer_ = std::thread([this] { writerLoop(); });
    return true;
}

bool Recording::pushVideo(const FrameView& frame) {
    if (frame.format != PixelFormat::BGRA) return false;
    const std::size_t rowBytes = std::size_t(mode_.width) * 4;
    // Pictures of another size never reach the slots: the channel restarts its
    // outputs when its mode changes, so these are strays.
    if (frame.width != mode_.width || frame.height != mode_.height || !frame.data || frame.stride < rowBytes ||
        frame.size < frame.stride * std::size_t(frame.height - 1) + rowBytes)
        return false;
    Slot* slot = nullptr;
    {
        std::lock_guard lock(ringLock_);
        if (stopping_) return false;
        const auto number = std::int64_t(frame.frameNumber);
        if (!videoStarted_ || number < frameBase_ + next_) {
            frameBase_ = number - next_;
            videoStarted_ = true;
        }
        next_ = number - frameBase_ + 1;
        for (Slot& s : slots_) {
            if (s.state == SlotState::Free) {
                slot = &s;
                break;
            }
        }
        if (!slot) return false; // lost; the writer sees the gap
        slot->state = SlotState::Filling;
        slot->pts = next_ - 1;
    }
    for (int y = 0; y < mode_.height; ++y)
        std::memcpy(slot->buffer.data() + std::size_t(y) * rowBytes, frame.data + std::size_t(y) * frame.stride,
                    rowBytes);
    {
        std::lock_guard lock(ringLock_);
        slot->state = SlotState::Ready;
    }
    workAvailable_.notify_all();
    writerWork_.notify_one();
    return true;
}

void Recording::pushAudio(const AudioBlock& audio) {
    if (!options_.audio || audio.channelCount < 1 || audio.samplesPerChannel < 1 || !audio.channels) return;
    const float* left = audio.channels[0];
    const float* right = audio.channelCount > 1 && audio.channels[1] ? audio.channels[1] : left;
    if (!left) return;
    std::lock_guard lock(ringLock_);
    if (!videoStarted_ || stopping_) return;
    left_.insert(left_.end(), left, left + audio.samplesPerChannel);
    right_.insert(right_.end(), right, right + audio.samplesPerChannel);
}

void Recording::workerLoop(Worker& w) {
    platform::setCurrentThreadBelowNormal();
    w.threadId = platform::currentThreadId();
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock lock(ringLock_);
            workAvailable_.wait(lock, [&] {
                if (abort_) return true;
                bool filling = false;
                for (const Slot& s : slots_) {
                    if (s.state == SlotState::Ready) return true;
                    filling = filling || s.state == SlotState::Filling;
                }
                return stopping_ && !filling;
            });
            if (abort_) return;
            for (Slot& s : slots_)
                if (s.state == SlotState::Ready && (!slot || s.pts < slot->pts)) slot = &s;
            if (!slot) return; // stopping and nothing left to convert
            slot->state = SlotState::Converting;
        }
        AVFrame* target = codec_.intra ? w.picture : slot->picture;
        int r = av_frame_make_writable(target);
        if (r >= 0) {
            const std::uint8_t* source[4] = {slot->buffer.data(), nullptr, nullptr, nullptr};
            const int sourceStride[4] = {mode_.width * 4, 0, 0, 0};
            r = sws_scale(w.scaler, source, sourceStride, 0, mode_.height, target->data, target->linesize);
            target->pts = slot->pts;
            tagRecordingPicture(target, codec_.intra ? w.encoder : videoEncoder_);
        }
        if (r >= 0 && codec_.intra) {
            r = avcodec_send_frame(w.encoder, target);
            if (r >= 0) r = avcodec_receive_packet(w.encoder, w.packet);
            if (r >= 0) {
                av_packet_unref(slot->packet);
                av_packet_move_ref(slot->packet, w.packet);
            }
        }
        if (r < 0) {
            fail(ffmpegErrorText(r));
            return;
        }
        {
            std::lock_guard lock(ringLock_);
            slot->state = SlotState::Done;
        }
        writerWork_.notify_one();
    }
}

void Recording::writerLoop() {
    if (!codec_.intra) platform::setCurrentThreadBelowNormal();
    writerThreadId_ = platform::currentThreadId();
    std::int64_t count = 0;
    int diskCheck = diskCheckSlots;
    for (;;) {
        Slot* slot = nullptr;
        {
            std::unique_lock lock(ringLock_);
            auto lowestUsed = [&] {
                Slot* lowest = nullptr;
                for (Slot& s : slots_)
                    if (s.state != SlotState::Free && (!lowest || s.pts < lowest->pts)) lowest = &s;
                return lowest;
            };
            writerWork_.wait(lock, [&] {
                if (abort_) return true;
                const Slot* s = lowestUsed();
                return s ? s->state == SlotState::Done : stopping_;
            });
            if (abort_) break;
            slot = lowestUsed();
            if (!slot) break;
        }
        const bool ok = writeSlot(*slot, count);
        {
            std::lock_guard lock(ringLock_);
            slot->state = SlotState::Free;
        }
        if (!ok) break;
        if (--diskCheck == 0) {
            diskCheck = diskCheckSlots;
            if (!checkDiskSpace(count)) break;
        }
    }
    bool aborted = false;
    std::int64_t next = 0;
    {
        std::lock_guard lock(ringLock_);
        aborted = abort_;
        next = next_;
    }
    if (!aborted) {
        if (!codec_.intra) {
            if (count > 0 && count < next) {
                framesDropped_ += next - count;
                count = next;
            }
            avcodec_send_frame(videoEncoder_, nullptr);
            if (writeEncodedPackets() && audioEncoder_ && writeSoundUpTo(samplesForFrames(count, mode_.rate)))
                drainAac();
        } else {
            bool ok = true;
            while (ok && count > 0 && count < next) ok = repeatPreviousPacket(count);
            if (ok) writeSoundUpTo(samplesForFrames(count, mode_.rate));
        }
    }
    finishSegmentFile();
    if (disk_) disk_->releaseReserve();
}

// The reserve covers the index up to a minute ahead of the pictures written.
std::uint64_t Recording::reserveFor(std::int64_t indexFrames) const {
    const std::int64_t minute = std::int64_t(mode_.rate.num) * 60 / mode_.rate.den;
    return recordingReserveBytes(mode_.width, mode_.height, indexFrames + minute + diskCheckSlots, largestPacket_);
}

bool Recording::diskFilled() {
    if (!disk_ || !disk_->full()) return false;
    fail(diskFullText);
    return true;
}

bool Recording::checkDiskSpace(std::int64_t count) {
    std::optional<std::uint64_t> available;
    if (freeSpace_) {
        available = freeSpace_(folder_);
    } else {
        std::error_code ec;
        const auto info = std::filesystem::space(folder_, ec);
        if (!ec) available = info.available;
    }
    if (available && *available < minimumFreeBytes) {
        fail(diskFullText);
        return false;
    }
    if (!disk_->growReserve(reserveFor(count - segmentStart_))) {
        fail(diskFullText);
        return false;
    }
    return true;
}

void Recording::fail(const std::string& text) {
    logError("Recording {}: {}", file(), text);
    running_ = false;
    {
        std::lock_guard lock(infoLock_);
        if (message_.empty()) message_ = text;
    }
    {
        std::lock_guard lock(ringLock_);
        stopping_ = true;
        abort_ = true;
    }
    workAvailable_.notify_all();
    writerWork_.notify_all();
}

void Recording::stop() {
    running_ = false;
    {
        std::lock_guard lock(ringLock_);
        stopping_ = true;
    }
    workAvailable_.notify_all();
    writerWork_.notify_all();
    // Finish quickly: what was handed over is written before the file closes.
    platform::setThreadNormal(writerThreadId_);
    for (auto& worker : workers_) {
        platform::setThreadNormal(worker->threadId);
        if (worker->thread.joinable()) worker->thread.join();
    }
    if (writer_.joinable()) writer_.join();
}

void Recording::close() {
    stop();
    {
        // After a failure the workers end without waiting for pictures still
        // being copied in on the render thread; free the ring only once they
        // are in.
        std::unique_lock lock(ringLock_);
        workAvailable_.wait(lock, [&] {
            return std::none_of(slots_.begin(), slots_.end(),
                                [](const Slot& s) { return s.state == SlotState::Filling; });
        });
    }
    release();
}

void Recording::release() {
    finishSegmentFile();
    disk_.reset();
    for (auto& w : workers_) {
        avcodec_free_context(&w->encoder);
        sws_freeContext(w->scaler);
        w->scaler = nullptr;
        av_frame_free(&w->picture);
        av_packet_free(&w->packet);
    }
    workers_.clear();
    {
        std::lock_guard lock(ringLock_);
        for (Slot& slot : slots_) {
            av_packet_free(&slot.packet);
            av_frame_free(&slot.picture);
        }
        slots_.clear();
    }
    streamEncoder_ = nullptr;
    avcodec_free_context(&videoEncoder_);
    avcodec_free_context(&audioEncoder_);
    av_frame_free(&audioPicture_);
    av_frame_free(&devicePicture_);
    av_packet_free(&lastPacket_);
    av_packet_free(&videoPacket_);
    av_packet_free(&audioPacket_);
}

} // namespace qn::scanout
