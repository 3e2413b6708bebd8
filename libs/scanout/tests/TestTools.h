#pragma once

// Small helpers of the recording tests: temporary folders and running the
// ffmpeg tools with an argument vector (no shell).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <qn/web/Json.h>

#include "qn/test/TempFolder.h"

namespace qn::scanout::test {

using qn::test::TempFolder;

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

// Runs the program (looked up on PATH) with its arguments; standard output is
// captured, standard error is dropped.
CommandResult runCommand(const std::vector<std::string>& arguments);

// ffprobe -show_streams -show_format -count_packets as JSON; empty on failure.
std::optional<web::Json> probe(const std::filesystem::path& file);
// The colour tags of every decoded picture of the first video stream, as
// ffprobe -show_frames names them.
struct FrameColour {
    std::string range, matrix, primaries, transfer;
    bool operator==(const FrameColour&) const = default;
};
std::vector<FrameColour> frameColours(const std::filesystem::path& file);
// The packets' pts of the first stream of the kind ("v" or "a").
std::vector<long long> packetPts(const std::filesystem::path& file, const std::string& kind);
// The file's first stream of the kind decoded to raw bytes in the given format
// ("rgba", "s32le" ...), through ffmpeg.
std::string decodeRaw(const std::filesystem::path& file, const std::string& kind, const std::string& format,
                      const std::vector<std::string>& extra = {});

} // namespace qn::scanout::test
