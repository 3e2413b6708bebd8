#include <qn/capture/WebcamModes.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace qn::capture {

namespace {

std::int64_t pixels(const WebcamMode& m) { return std::int64_t(m.width) * m.height; }
double rateOf(const scanout::FrameRate& r) { return r.den ? double(r.num) / r.den : 0.0; }

} // namespace

std::vector<WebcamMode> uniqueWebcamModes(const std::vector<WebcamMode>& types) {
    std::vector<WebcamMode> modes;
    for (const WebcamMode& t : types) {
        const bool seen = std::any_of(modes.begin(), modes.end(), [&](const WebcamMode& m) {
            return m.width == t.width && m.height == t.height && std::fabs(m.fps - t.fps) < 0.01;
        });
        if (!seen) modes.push_back(t);
    }
    std::stable_sort(modes.begin(), modes.end(), [](const WebcamMode& a, const WebcamMode& b) {
        if (pixels(a) != pixels(b)) return pixels(a) > pixels(b);
        return a.fps > b.fps;
    });
    return modes;
}

WebcamMode chooseWebcamMode(const std::vector<WebcamMode>& modes, const scanout::WebcamInputOptions& options,
                            const WebcamChannelMode& channel) {
    if (modes.empty()) return {};
    // The size: as asked, else the largest that fits the channel, else the smallest.
    const WebcamMode* size = nullptr;
    if (options.width != 0)
        for (const auto& m : modes)
            if (m.width == options.width && m.height == options.height) {
                size = &m;
                break;
            }
    if (!size)
        for (const auto& m : modes)
            if (m.width <= channel.width && m.height <= channel.height && (!size || pixels(m) > pixels(*size)))
                size = &m;
    if (!size)
        for (const auto& m : modes)
            if (!size || pixels(m) < pixels(*size)) size = &m;
    const std::int32_t w = size->width, h = size->height;

    const double channelFps = rateOf(channel.rate);
    std::vector<double> candidates;
    if (options.fps > 0) candidates.push_back(options.fps);
    if (channel.interlaced) candidates.push_back(channelFps * 2);
    candidates.push_back(channelFps);
    for (const double c : candidates)
        for (const auto& m : modes)
            if (m.width == w && m.height == h && std::fabs(m.fps - c) <= c * 0.0002) return m;

    const WebcamMode* atOrAbove = nullptr;
    const WebcamMode* below = nullptr;
    for (const auto& m : modes) {
        if (m.width != w || m.height != h) continue;
        if (m.fps >= channelFps) {
            if (!atOrAbove || m.fps < atOrAbove->fps) atOrAbove = &m;
        } else if (!below || m.fps > below->fps) {
            below = &m;
        }
    }
    return atOrAbove ? *atOrAbove : *below;
}

scanout::FrameRate frameRateFromFps(double fps) {
    struct Fixed {
        std::int32_t num;
        double tolerance;
    };
    static constexpr Fixed fixed[] = {{24000, 0.004795204795204796},
                                      {30000, 0.005994005994005994},
                                      {60000, 0.011988011988011988},
                                      {120000, 0.023976023976023976}};
    for (const Fixed& f : fixed)
        if (std::fabs(fps - f.num / 1001.0) <= f.tolerance) return {f.num, 1001};
    const double n = std::round(fps);
    if (n >= 1 && n < 2'000'000 && std::fabs(fps - n) <= n * 0.0002) return {static_cast<std::int32_t>(n), 1};
    const double thousandths = std::round(fps * 1000);
    if (!(thousandths >= 1 && thousandths < 2'000'000'000)) return {25, 1};
    return {static_cast<std::int32_t>(thousandths), 1000};
}

std::string webcamErrorText(int e) {
    switch (e) {
    case EACCES:
    case EPERM:
        return "camera access denied (the user needs access to /dev/video*, e.g. as a member of the video group)";
    case EBUSY:
        return "the camera is in use by another application";
    case ENODEV:
    case ENXIO:
        return "camera disconnected";
    default:
        return fmt::format("camera error 0x{:08x}", static_cast<std::uint32_t>(e));
    }
}

} // namespace qn::capture
