// ndi-probe --source=NAME --seconds=S [--picture=FILE.png] [--extra-ips=LIST]
// Receives the source with NdiInput for S seconds, then prints one JSON line
// and writes the last picture it got.

#include <qn/scanout/NdiInput.h>
#include <qn/scanout/PictureEncoding.h>
#include <qn/web/Json.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool option(const std::string& argument, const char* name, std::string& value) {
    const std::string prefix = std::string("--") + name + "=";
    if (argument.rfind(prefix, 0) != 0) return false;
    value = argument.substr(prefix.size());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    qn::scanout::NdiInput::Options options;
    std::string seconds = "2", picturePath;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (!option(argument, "source", options.source) && !option(argument, "seconds", seconds) &&
            !option(argument, "picture", picturePath) && !option(argument, "extra-ips", options.extraIps)) {
            std::fprintf(stderr, "ndi-probe: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    options.receiverName = "ndi-probe";

    std::mutex lock;
    std::vector<std::uint8_t> last;
    int width = 0, height = 0;
    std::size_t stride = 0;
    std::int64_t audioSamples = 0;
    qn::scanout::NdiInput input(options);
    input.start(
        [&](const qn::scanout::InputVideoFrame& frame) {
            std::lock_guard guard(lock);
            last.assign(frame.data, frame.data + frame.size);
            width = frame.width;
            height = frame.height;
            stride = std::size_t(frame.stride);
        },
        [&](const qn::scanout::InputAudio& audio) {
            std::lock_guard guard(lock);
            audioSamples += audio.samplesPerChannel;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::int64_t(std::atof(seconds.c_str()) * 1000)));
    const auto status = input.status();
    input.stop();

    qn::web::Json out = qn::web::Json::object();
    out["state"] = qn::scanout::inputStateName(status.state);
    out["message"] = status.message;
    out["description"] = status.description;
    out["framesIn"] = status.framesIn;
    out["audioSamples"] = audioSamples;
    out["width"] = width;
    out["height"] = height;
    std::printf("%s\n", out.dump().c_str());

    if (!picturePath.empty() && !last.empty()) {
        qn::scanout::FrameView view;
        view.format = qn::scanout::PixelFormat::BGRA;
        view.width = width;
        view.height = height;
        view.data = last.data();
        view.size = last.size();
        view.stride = stride;
        const auto png = qn::scanout::encodePng(view);
        std::ofstream(picturePath, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                           std::streamsize(png.size()));
    }
    return 0;
}
