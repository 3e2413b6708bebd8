#pragma once

// One running recording: the render thread copies each picture into a ring
// slot, workers convert (and for intra codecs encode) them in parallel, and
// one writer writes them strictly in time order into segment files, with the
// sound interleaved.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qn/scanout/FrameView.h>
#include <qn/scanout/OutputOptions.h>
#include <qn/scanout/RecordingCodecs.h>
#include <qn/scanout/RecordingDisk.h>
#include <qn/scanout/VideoMode.h>
#include <qn/scanout/VideoOutput.h>

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwsContext;

namespace qn::scanout {

// Bytes available to the user on the volume of a folder; empty when unknown.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

class Recording {
public:
    static constexpr std::uint64_t minimumFreeBytes = 1073741824; // 1 GiB
    static constexpr int diskCheckSlots = 250;

    Recording(RecordOutputOptions options, VideoMode mode, const RecordingCodec& codec);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Replaces the file system's free-space query; only before open.
    void setFreeSpaceQuery(FreeSpaceQuery query) { freeSpace_ = std::move(query); }

    // Sets up encoders, ring and the first file and starts the threads;
    // false with the error text when something cannot be made.
    bool open(std::string& error);

    // Render thread: copies the picture into a free slot. False when the
    // picture was not taken (not BGRA, wrong size, stopping, ring full).
    bool pushVideo(const FrameView& frame);
    void pushAudio(const AudioBlock& audio);

    // Writes what was handed over, finishes the file and joins the threads.
    void stop();
    // Stops, then frees the ring and the encoders (hundreds of MB at 1080p);
    // the figures, the file name and the message stay readable.
    void close();

    bool running() const { return running_.load(); }
    std::int64_t framesOut() const { return framesOut_.load(); }
    std::int64_t framesDropped() const { return framesDropped_.load(); }
    std::int64_t bytes() const { return bytes_.load(); }
    std::string file() const;
    std::string message() const;
    int workerCount() const { return int(workers_.size()); }
    std::size_t slotCount() const { return slots_.size(); }
    std::size_t freeSlots() const;
    // The shared encoder's name, or the row's name for intra rows.
    const std::string& encoderName() const { return encoderName_; }

private:
    enum class SlotState : std::uint8_t { Free, Filling, Ready, Converting, Done };

    struct Slot {
        SlotState state = SlotState::Free;
        std::vector<std::uint8_t> buffer;
        std::int64_t pts = 0;
        AVPacket* packet = nullptr;
        AVFrame* picture = nullptr; // non-intra rows
    };

    struct Worker {
        AVCodecContext* encoder = nullptr; // intra rows
        SwsContext* scaler = nullptr;
        AVFrame* picture = nullptr; // intra rows
        AVPacket* packet = nullptr; // intra rows
        std::thread thread;
        std::atomic<int> threadId{0};
    };

    bool openWorkers(std::string& error);
    bool openSegmentFile(std::string& error);
    void finishSegmentFile();
    bool changeSegment(std::int64_t pts);

    void workerLoop(Worker& worker);
    void writerLoop();
    bool writeSlot(Slot& slot, std::int64_t& count);
    bool writeEncodedPackets();
    bool writeVideoPacket(AVPacket* packet, std::int64_t pts, bool isKey);
    bool repeatPreviousPacket(std::int64_t& count);
    // The kept intra packet written (again) at `count`.
    bool writeLastPacketAt(std::int64_t count);
    bool writeSoundUpTo(std::int64_t samplePosition);
    bool writeAacPackets();
    bool drainAac();
    bool checkDiskSpace(std::int64_t count);
    std::uint64_t reserveFor(std::int64_t indexFrames) const;
    bool diskFilled();
    void fail(const std::string& text);
    void release();

    RecordOutputOptions options_;
    VideoMode mode_;
    RecordingCodec codec_;
    FreeSpaceQuery freeSpace_;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Slot> slots_;
    AVCodecContext* videoEncoder_ = nullptr; // non-intra rows
    AVCodecContext* audioEncoder_ = nullptr; // non-intra rows with sound
    AVFrame* audioPicture_ = nullptr;
    AVFrame* devicePicture_ = nullptr; // upload target of a hardware encoder
    AVFormatContext* output_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;
    AVPacket* lastPacket_ = nullptr;
    AVPacket* videoPacket_ = nullptr;
    AVPacket* audioPacket_ = nullptr;
    const AVCodecContext* streamEncoder_ = nullptr; // whose time base the video packets carry
    std::string encoderName_;

    std::unique_ptr<RecordingDisk> disk_;
    std::int64_t largestPacket_ = 0; // writer thread

    std::filesystem::path folder_;
    std::string baseName_;
    int segment_ = 1;
    std::int64_t segmentFrames_ = 0;
    std::int64_t segmentStart_ = 0;
    std::int64_t audioOffset_ = 0;
    std::int64_t samplesWritten_ = 0;

    std::atomic<bool> running_{true};
    bool stopping_ = false;
    bool abort_ = false;
    bool videoStarted_ = false;
    std::int64_t frameBase_ = 0;
    std::int64_t next_ = 0;
    std::vector<float> left_;
    std::vector<float> right_;

    mutable std::mutex ringLock_;
    std::condition_variable workAvailable_;
    std::condition_variable writerWork_;
    std::thread writer_;
    std::atomic<int> writerThreadId_{0};
    bool joined_ = false;

    mutable std::mutex infoLock_;
    std::string file_;
    std::string message_;

    std::atomic<std::int64_t> framesOut_{0};
    std::atomic<std::int64_t> framesDropped_{0};
    std::atomic<std::int64_t> bytes_{0};
};

} // namespace qn::scanout
