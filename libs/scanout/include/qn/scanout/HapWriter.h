#pragma once

// Writes BGRA pictures as HAP (or HAP Alpha) into a QuickTime file, one
// picture per call, and probes video files; the media cache drives it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;

namespace qn::scanout {

// One file being written; releasing it closes the file and frees the encoder.
struct HapWriter {
    AVFormatContext* format = nullptr;
    AVCodecContext* encoder = nullptr;
    AVStream* stream = nullptr;
    AVFrame* picture = nullptr;
    AVPacket* packet = nullptr;
    std::int64_t nextPts = 0;
    bool fileOpened = false;

    HapWriter() = default;
    HapWriter(const HapWriter&) = delete;
    HapWriter& operator=(const HapWriter&) = delete;
    ~HapWriter();
};

struct VideoFileInfo {
    std::string codec;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    double duration = 0;
    bool alpha = false;
};

bool hapAvailable();
std::optional<VideoFileInfo> probeVideoFile(const std::string& path, std::string* error = nullptr);

// A failed open or finish leaves `writer` empty.
bool openHapWriter(std::unique_ptr<HapWriter>& writer, const std::string& path, std::int32_t width,
                   std::int32_t height, double fps, bool alpha, std::string* error = nullptr);
bool writeHapFrame(std::unique_ptr<HapWriter>& writer, const std::uint8_t* bgra, std::size_t stride,
                   std::string* error = nullptr);
bool finishHapWriter(std::unique_ptr<HapWriter>& writer, std::string* error = nullptr);

} // namespace qn::scanout
