#include <qn/scanout/RecordingDisk.h>

#include <algorithm>

extern "C" {
#include <libavformat/avio.h>
#include <libavformat/version.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "linux/DiskFile.h"

namespace qn::scanout {
namespace {

// The muxer's headers and small boxes; the index at a few dozen bytes per
// picture with its sound, counted twice over.
constexpr std::uint64_t headerBytes = 64 * 1024;
constexpr std::uint64_t indexBytesPerFrame = 128;

} // namespace

std::uint64_t recordingReserveBytes(std::int32_t width, std::int32_t height, std::int64_t indexFrames,
                                    std::int64_t largestPacket) {
    const auto raw = std::uint64_t(std::max(0, width)) * std::uint64_t(std::max(0, height)) * 4;
    const auto packet = std::max<std::uint64_t>(raw, std::uint64_t(std::max<std::int64_t>(0, largestPacket)));
    return headerBytes + std::uint64_t(RecordingDisk::bufferBytes) +
           indexBytesPerFrame * std::uint64_t(std::max<std::int64_t>(0, indexFrames)) + 2 * packet;
}

namespace {

// What the I/O callbacks reach through their opaque pointer.
struct OpenFile {
    platform::OutputFile file;
    platform::SpaceReserve* reserve = nullptr;
    std::atomic<bool>* full = nullptr;
};

#if LIBAVFORMAT_VERSION_MAJOR >= 61
using WriteBuffer = const std::uint8_t*;
#else
using WriteBuffer = std::uint8_t*;
#endif

// A write that finds the disk full gives up the reserve and goes on, so that
// nothing the muxer has counted on goes missing from the file.
int writeData(void* opaque, WriteBuffer data, int size) {
    auto& f = *static_cast<OpenFile*>(opaque);
    std::size_t written = 0;
    for (;;) {
        const int e = f.file.write(data, std::size_t(size), written);
        if (e == 0) return size;
        if (platform::meansDiskFull(e)) {
            *f.full = true;
            if (f.reserve->release()) continue;
        }
        return AVERROR(e);
    }
}

std::int64_t seekData(void* opaque, std::int64_t offset, int whence) {
    auto& f = *static_cast<OpenFile*>(opaque);
    whence &= ~AVSEEK_FORCE;
    const std::int64_t r = whence == AVSEEK_SIZE ? f.file.size() : f.file.seek(offset, whence);
    return r < 0 ? AVERROR(int(-r)) : r;
}

} // namespace

struct RecordingDisk::File : OpenFile {};

RecordingDisk::RecordingDisk() : reserve_(std::make_unique<platform::SpaceReserve>()) {}

RecordingDisk::~RecordingDisk() {
    if (file_) {
        AVIOContext* none = nullptr;
        closeFile(none);
    }
}

bool RecordingDisk::makeReserve(const std::filesystem::path& folder, const std::string& baseName,
                                std::uint64_t bytes, std::string& error) {
    int e = reserve_->make(folder, "." + baseName + ".reserve");
    if (e == 0) e = reserve_->growTo(bytes);
    if (e == 0) return true;
    reserve_->release();
    error = folder.string() + ": " + platform::errorText(e);
    return false;
}

bool RecordingDisk::growReserve(std::uint64_t bytes) {
    if (!reserve_->held()) return !full_;
    const int e = reserve_->growTo(bytes);
    if (platform::meansDiskFull(e)) full_ = true;
    return !full_;
}

void RecordingDisk::releaseReserve() { reserve_->release(); }

AVIOContext* RecordingDisk::openFile(const std::filesystem::path& path, std::string& error) {
    if (file_) {
        error = "a file is open already";
        return nullptr;
    }
    auto file = std::make_unique<File>();
    file->reserve = reserve_.get();
    file->full = &full_;
    if (const int e = file->file.open(path); e != 0) {
        error = platform::errorText(e);
        return nullptr;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferBytes));
    void* opaque = static_cast<OpenFile*>(file.get());
    AVIOContext* io =
        buffer ? avio_alloc_context(buffer, bufferBytes, 1, opaque, nullptr, &writeData, &seekData) : nullptr;
    if (!io) {
        av_free(buffer);
        error = "out of memory";
        return nullptr;
    }
    file_ = std::move(file);
    return io;
}

int RecordingDisk::closeFile(AVIOContext*& io) {
    int r = 0;
    if (io) {
        avio_flush(io);
        r = io->error;
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    if (file_) {
        const int e = file_->file.close();
        if (r == 0 && e != 0) r = AVERROR(e);
        file_.reset();
    }
    return r;
}

} // namespace qn::scanout
