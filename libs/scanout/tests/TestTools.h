#pragma once

// Small helpers of the recording tests: temporary folders and running the
// ffmpeg tools with an argument vector (no shell).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <qn/web/Json.h>

namespace qn::scanout::test {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

// Runs the program (looked up on PATH) with its arguments; standard output is
// captured, standard error is dropped.
CommandResult runCommand(const std::vector<std::string>& arguments);

// ffprobe -show_streams -show_format -count_packets as JSON; empty on failure.
std::optional<web::Json> probe(const std::filesystem::path& file);
// The packets' pts of the first stream of the kind ("v" or "a").
std::vector<long long> packetPts(const std::filesystem::path& file, const std::string& kind);
// The file's first stream of the kind decoded to raw bytes in the given format
// ("rgba", "s32le" ...), through ffmpeg.
std::string decodeRaw(const std::filesystem::path& file, const std::string& kind, const std::string& format,
                      const std::vector<std::string>& extra = {});

} // namespace qn::scanout::test
