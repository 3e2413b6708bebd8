#pragma once

// What the NDI tests share: running the helper programs with a changed
// environment, the test runtime's own entries, and a sender of raw frames.

#include <qn/scanout/NdiLib.h>
#include <qn/web/Json.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qn::scanout::test {

struct ProgramResult {
    int exitCode = -1;
    std::string out;
};

// Runs the program with its arguments; a variable mapped to nullopt is
// removed from its environment. Standard error is dropped.
ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment = {});

// The last line of the program's output as JSON.
web::Json lastJsonLine(const std::string& out);

// The runtime of this process (loaded through getNdi) and its test-only entries.
struct TestRuntime {
    const NdiTable* ndi = nullptr;
    NDIlib_send_instance_t (*lastSender)() = nullptr;
    void (*pause)(NDIlib_send_instance_t, bool) = nullptr;
    bool (*waitBlocked)(NDIlib_send_instance_t, int) = nullptr;
    void (*forge)(NDIlib_send_instance_t, std::int32_t, std::int32_t, std::int32_t) = nullptr;
    void (*url)(NDIlib_send_instance_t, char*) = nullptr;
    void (*listen)(NDIlib_send_instance_t, char*) = nullptr;
    void (*refuse)(NDIlib_send_instance_t, const char*) = nullptr;

    std::string senderUrl(NDIlib_send_instance_t sender) const;
    std::string listenMore(NDIlib_send_instance_t sender) const;
};
const TestRuntime& testRuntime();

// A sender of hand-made pictures straight through the runtime's table.
class RawSender {
public:
    explicit RawSender(const std::string& name, const char* groups = nullptr);
    ~RawSender();
    RawSender(const RawSender&) = delete;
    RawSender& operator=(const RawSender&) = delete;

    NDIlib_send_instance_t handle() const { return sender_; }
    // Sends the frame's description with a buffer of its size (filled with `fill`),
    // and waits until the runtime let go of it.
    void send(NDIlib_video_frame_v2_t frame, std::uint8_t fill = 0x80);

private:
    NDIlib_send_instance_t sender_ = nullptr;
    std::vector<std::uint8_t> buffer_;
};

NDIlib_video_frame_v2_t rawFrame(std::int32_t width, std::int32_t height, std::uint32_t fourCC,
                                 std::int32_t rateN, std::int32_t rateD,
                                 NDIlib_frame_format_type_e format = NDIlib_frame_format_type_progressive);

} // namespace qn::scanout::test
