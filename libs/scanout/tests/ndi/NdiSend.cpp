// ndi-send --name=NAME --color=RRGGBB [--width=W] [--height=H] [--fps=N]
// Sends a picture of one colour as the NDI source NAME through the runtime
// the program would load, until SIGTERM or SIGINT; then ends the source and
// prints one JSON line: "frames" sent and "receivers", the names of the
// receivers that came (when the runtime is the test runtime).

#include <qn/scanout/NdiRuntime.h>
#include <qn/web/Json.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

bool option(const std::string& argument, const char* name, std::string& value) {
    const std::string prefix = std::string("--") + name + "=";
    if (argument.rfind(prefix, 0) != 0) return false;
    value = argument.substr(prefix.size());
    return true;
}

// The receivers' names through the test runtime's own entry; empty without it.
std::vector<std::string> receiversOf(const qn::scanout::NdiTable& ndi, NDIlib_send_instance_t sender) {
    std::vector<std::string> names;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(ndi.initialize), &info) || !info.dli_fname) return names;
    void* library = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!library) return names;
    using Receivers = void (*)(NDIlib_send_instance_t, char*, int);
    auto* receivers = reinterpret_cast<Receivers>(dlsym(library, "qn_test_ndi_sender_receivers"));
    if (!receivers) return names;
    std::vector<char> text(4096);
    receivers(sender, text.data(), int(text.size()));
    std::string line;
    for (const char* p = text.data(); *p; ++p) {
        if (*p != '\n') {
            line.push_back(*p);
            continue;
        }
        names.push_back(line);
        line.clear();
    }
    return names;
}

} // namespace

int main(int argc, char** argv) {
    std::string name, color = "ff0000", width = "320", height = "180", fps = "25";
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!option(argument, "name", name) && !option(argument, "color", color) &&
            !option(argument, "width", width) && !option(argument, "height", height) && !option(argument, "fps", fps)) {
            std::fprintf(stderr, "ndi-send: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::string error;
    const qn::scanout::NdiTable* ndi = qn::scanout::getNdi(&error);
    if (!ndi || name.empty()) {
        std::fprintf(stderr, "ndi-send: %s\n", ndi ? "no --name" : error.c_str());
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);

    const int w = std::atoi(width.c_str()), h = std::atoi(height.c_str()), rate = std::max(1, std::atoi(fps.c_str()));
    const unsigned long rgb = std::strtoul(color.c_str(), nullptr, 16);
    std::vector<std::uint8_t> picture(std::size_t(w) * std::size_t(h) * 4);
    for (std::size_t i = 0; i < picture.size(); i += 4) {
        picture[i] = std::uint8_t(rgb);
        picture[i + 1] = std::uint8_t(rgb >> 8);
        picture[i + 2] = std::uint8_t(rgb >> 16);
        picture[i + 3] = 255;
    }
    NDIlib_send_create_t create{name.c_str(), nullptr, false, false};
    NDIlib_send_instance_t sender = ndi->send_create(&create);
    if (!sender) {
        std::fprintf(stderr, "ndi-send: send_create failed\n");
        return 1;
    }
    NDIlib_video_frame_v2_t frame{};
    frame.xres = w;
    frame.yres = h;
    frame.FourCC = NDIlib_FourCC_video_type_BGRX;
    frame.frame_rate_N = rate;
    frame.frame_rate_D = 1;
    frame.frame_format_type = NDIlib_frame_format_type_progressive;
    frame.timecode = NDIlib_send_timecode_synthesize;
    frame.p_data = picture.data(); // never changes, so one buffer serves every send
    frame.line_stride_in_bytes = w * 4;

    std::int64_t frames = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stopping) {
        ndi->send_send_video_async_v2(sender, &frame);
        ++frames;
        next += std::chrono::microseconds(1'000'000 / rate);
        std::this_thread::sleep_until(next);
    }
    ndi->send_send_video_async_v2(sender, nullptr);
    const std::vector<std::string> receivers = receiversOf(*ndi, sender);
    ndi->send_destroy(sender);

    qn::web::Json out = qn::web::Json::object();
    out["frames"] = frames;
    qn::web::Json names = qn::web::Json::array();
    for (const auto& receiver : receivers) names.pushBack(receiver);
    out["receivers"] = std::move(names);
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
