#include "NdiTestSupport.h"

#include <qn/scanout/NdiRuntime.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace qn::scanout::test {
namespace {

// Every test process announces its senders in a folder of its own, which the
// programs it starts inherit.
class NdiFolderEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const char* base = std::getenv("XDG_RUNTIME_DIR");
        std::filesystem::path root = base && *base ? base : std::filesystem::temp_directory_path().string();
        folder_ = root / ("qn-ndi-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        ::setenv("QN_NDI_TEST_FOLDER", folder_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }

private:
    std::filesystem::path folder_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new NdiFolderEnvironment);

template <typename Function>
void entry(void* library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library, name));
    if (!function) throw std::runtime_error(std::string("test runtime lacks ") + name);
}

} // namespace

ProgramResult runProgram(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment) {
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) {
        const std::string item = *e;
        const std::string name = item.substr(0, item.find('='));
        if (!environment.count(name)) variables.push_back(item);
    }
    for (const auto& [name, value] : environment)
        if (value) variables.push_back(name + "=" + *value);
    std::vector<char*> envp, argv;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    ProgramResult result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 2);
        ::dup2(null, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::array<char, 4096> buffer;
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n <= 0) break;
        result.out.append(buffer.data(), std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

web::Json lastJsonLine(const std::string& out) {
    std::string text = out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t start = text.rfind('\n');
    return web::Json::parse(start == std::string::npos ? text : text.substr(start + 1)).value_or(web::Json());
}

const TestRuntime& testRuntime() {
    static const TestRuntime runtime = [] {
        TestRuntime r;
        std::string error;
        r.ndi = getNdi(&error);
        if (!r.ndi) throw std::runtime_error("no test runtime: " + error);
        void* library = dlopen(QN_NDI_TEST_RUNTIME_DIR "/libndi.so.6", RTLD_NOW | RTLD_NOLOAD);
        if (!library) throw std::runtime_error("the test runtime is not the loaded one");
        entry(library, "qn_test_ndi_last_sender", r.lastSender);
        entry(library, "qn_test_ndi_sender_pause", r.pause);
        entry(library, "qn_test_ndi_sender_wait_blocked", r.waitBlocked);
        entry(library, "qn_test_ndi_sender_forge", r.forge);
        entry(library, "qn_test_ndi_sender_url", r.url);
        entry(library, "qn_test_ndi_sender_listen", r.listen);
        entry(library, "qn_test_ndi_sender_refuse", r.refuse);
        return r;
    }();
    return runtime;
}

std::string TestRuntime::senderUrl(NDIlib_send_instance_t sender) const {
    char text[64] = {};
    url(sender, text);
    return text;
}

std::string TestRuntime::listenMore(NDIlib_send_instance_t sender) const {
    char text[64] = {};
    listen(sender, text);
    return text;
}

RawSender::RawSender(const std::string& name, const char* groups) {
    NDIlib_send_create_t create{name.c_str(), groups, false, false};
    sender_ = testRuntime().ndi->send_create(&create);
    if (!sender_) throw std::runtime_error("send_create failed");
}

RawSender::~RawSender() {
    testRuntime().ndi->send_send_video_async_v2(sender_, nullptr);
    testRuntime().ndi->send_destroy(sender_);
}

void RawSender::send(NDIlib_video_frame_v2_t frame, std::uint8_t fill) {
    std::size_t bytes = std::size_t(frame.yres) * std::size_t(frame.line_stride_in_bytes);
    if (frame.FourCC == NDIlib_FourCC_video_type_UYVA) bytes += std::size_t(frame.yres) * std::size_t(frame.xres);
    buffer_.assign(bytes, fill);
    frame.p_data = buffer_.data();
    testRuntime().ndi->send_send_video_async_v2(sender_, &frame);
    testRuntime().ndi->send_send_video_async_v2(sender_, nullptr);
}

NDIlib_video_frame_v2_t rawFrame(std::int32_t width, std::int32_t height, std::uint32_t fourCC, std::int32_t rateN,
                                 std::int32_t rateD, NDIlib_frame_format_type_e format) {
    NDIlib_video_frame_v2_t frame{};
    frame.xres = width;
    frame.yres = height;
    frame.FourCC = fourCC;
    frame.frame_rate_N = rateN;
    frame.frame_rate_D = rateD;
    frame.frame_format_type = format;
    frame.timecode = NDIlib_send_timecode_synthesize;
    const bool rgb = fourCC == NDIlib_FourCC_video_type_BGRA || fourCC == NDIlib_FourCC_video_type_BGRX;
    frame.line_stride_in_bytes = width * (rgb ? 4 : 2);
    return frame;
}

} // namespace qn::scanout::test
