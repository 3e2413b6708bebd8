#pragma once

// The fixed table of recording codecs, how their encoders are chosen and set
// up, and the names of recording files.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <qn/scanout/FrameRate.h>
#include <qn/scanout/VideoMode.h>

struct AVCodecContext;
struct AVFrame;

namespace qn::scanout {

struct RecordingCodec {
    std::string_view name;
    std::vector<std::string_view> encoders; // tried in this order
    std::string_view pixelFormat;           // FFmpeg's name of the encoder's input format
    bool colour = false;                    // YUV: matrix and range settings apply
    bool alpha = false;
    bool intra = false; // pictures encode independently: one encoder per worker
    std::string_view muxer;
    std::string_view extension;
    double bitsPerPixel = 0;
};

std::span<const RecordingCodec> recordingCodecs();
// Exact, case-sensitive; null when the table has no such row.
const RecordingCodec* findRecordingCodec(std::string_view name);

// Rate-control numbers of the non-intra rows.
struct RecordingRate {
    std::int64_t bitRate = 0;
    std::int64_t maxRate = 0;
    std::int64_t bufferSize = 0;
    int gop = 1;
};
RecordingRate recordingRate(const RecordingCodec& codec, std::int32_t width, std::int32_t height, FrameRate rate);

// Whether the row's muxer wants codec headers in the container.
bool muxerWantsGlobalHeader(std::string_view muxer);

// The row's first encoder that opens for the mode; null with `error` set
// otherwise. `encoderName` receives the name actually opened.
AVCodecContext* openRecordingEncoder(const RecordingCodec& codec, const VideoMode& mode, std::string& error,
                                     std::string* encoderName = nullptr);
// Gives a picture the encoder's colour tags: some encoders (ProRes) write
// each picture's own tags into its frame header, not the encoder's.
void tagRecordingPicture(AVFrame* picture, const AVCodecContext* encoder);
// Whether FFmpeg knows any of the row's encoder names.
bool hasRecordingEncoder(const RecordingCodec& codec);

// 48 kHz stereo AAC at 256 kbit/s.
AVCodecContext* openAacEncoder(bool globalHeader, std::string& error);

// Characters that file systems refuse become underscores; empty becomes "Recording".
std::string sanitizeRecordingName(std::string_view name);
// "<name> 2024-05-01 14-03-07" in local time.
std::string recordingBaseName(std::string_view name, std::time_t startTime);
// Segment 1 carries no number, later ones " 002", " 003" ...
std::string segmentFileName(std::string_view baseName, int segment, std::string_view extension);
// Frames per segment; 0 when segments are off.
std::int64_t segmentLengthFrames(FrameRate rate, std::int32_t segmentMinutes);

// The user's videos folder; empty when there is none.
std::string defaultRecordingFolder();
std::filesystem::path utf8Path(std::string_view text);
std::string pathToUtf8(const std::filesystem::path& path);

} // namespace qn::scanout
