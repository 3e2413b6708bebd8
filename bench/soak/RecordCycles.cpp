// Memory across many recordings started and stopped on one record output:
// prints the process RSS after each cycle, so growth that does not level off
// shows. Run: build/bench/qn_record_cycles [cycles] [frames] [codec]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <qn/scanout/RecordOutput.h>
#include <qn/web/Log.h>

namespace {

// The number starts after the six characters of the label, and atol skips the blanks and stops at
// the unit: "VmRSS:   5120 kB" gives 5120. Returns 0 if the line is not found.
long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

} // namespace

// The output is started once and stays up; only startRecording() and stopRecording() repeat. An
// argument that is not a number becomes 0, and with 0 cycles only the first reading is printed.
int main(int argc, char** argv) {
    using namespace qn::scanout;
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 20;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 50;
    const std::string codec = argc > 3 ? argv[3] : "h264";
    qn::setLogLevel(qn::LogLevel::warn);
    const auto folder = std::filesystem::temp_directory_path() / ("qn-record-cycles-" + std::to_string(::getpid()));
    RecordOutputOptions options;
    options.name = "Cycle";
    options.folder = folder.string();
    options.codec = codec;
    options.audio = true;
    RecordOutput output(options);
    const VideoMode mode = customVideoMode(1920, 1080, {50, 1});
    if (!output.start(mode)) return 1;
    std::vector<std::uint8_t> pixels(std::size_t(mode.width) * 4 * mode.height, 0x80);
    std::vector<float> left(960, 0.1f), right(960, 0.1f);
    const float* channels[2] = {left.data(), right.data()};
    // Runs on across cycles, so with 50 frames the second recording begins at number 50.
    std::uint64_t number = 0;
    // Row 0 is the baseline. The picture and audio buffers are already filled, so they do not show
    // up as growth later.
    std::printf("cycle rss_kb\n0 %ld\n", rssKb());
    for (int c = 1; c <= cycles; ++c) {
        std::string error;
        if (!output.startRecording(&error)) {
            std::fprintf(stderr, "start: %s\n", error.c_str());
            return 1;
        }
        for (int i = 0; i < frames; ++i, ++number) {
            // Flips bits in one byte of one row, so that consecutive pictures differ at almost no
            // cost.
            pixels[(number % std::uint64_t(mode.height)) * std::size_t(mode.width) * 4] ^= 0x55;
            FrameView frame;
            frame.width = mode.width;
            frame.height = mode.height;
            frame.data = pixels.data();
            frame.size = pixels.size();
            frame.stride = std::size_t(mode.width) * 4;
            frame.frameNumber = number;
            output.sendVideo(frame);
            output.sendAudio(AudioBlock{channels, 2, 960, 48000, number});
            // Roughly real-time pacing: 960 samples at 48 kHz are 20 ms, and 50 frames take at
            // least one second.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        output.stopRecording();
        std::printf("%d %ld\n", c, rssKb());
        // When the output goes to a pipe or file, this makes each row appear at once and keeps it
        // if a later cycle crashes.
        std::fflush(stdout);
    }
    output.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
