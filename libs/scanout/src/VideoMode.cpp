#include <qn/scanout/VideoMode.h>

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace qn::scanout {
namespace {

VideoMode row(const char* name, const char* label, std::int32_t width, std::int32_t height, std::int32_t num,
              std::int32_t den, bool interlaced) {
    return VideoMode{name, label, width, height, FrameRate{num, den}, interlaced};
}

const std::array<VideoMode, 22>& table() {
    static const std::array<VideoMode, 22> modes{
        row("720p50", "720p 50", 1280, 720, 50, 1, false),
        row("720p5994", "720p 59.94", 1280, 720, 60000, 1001, false),
        row("720p60", "720p 60", 1280, 720, 60, 1, false),
        row("1080i50", "1080i 50", 1920, 1080, 25, 1, true),
        row("1080i5994", "1080i 59.94", 1920, 1080, 30000, 1001, true),
        row("1080i60", "1080i 60", 1920, 1080, 30, 1, true),
        row("1080p2398", "1080p 23.98", 1920, 1080, 24000, 1001, false),
        row("1080p24", "1080p 24", 1920, 1080, 24, 1, false),
        row("1080p25", "1080p 25", 1920, 1080, 25, 1, false),
        row("1080p2997", "1080p 29.97", 1920, 1080, 30000, 1001, false),
        row("1080p30", "1080p 30", 1920, 1080, 30, 1, false),
        row("1080p50", "1080p 50", 1920, 1080, 50, 1, false),
        row("1080p5994", "1080p 59.94", 1920, 1080, 60000, 1001, false),
        row("1080p60", "1080p 60", 1920, 1080, 60, 1, false),
        row("2160p2398", "2160p 23.98", 3840, 2160, 24000, 1001, false),
        row("2160p24", "2160p 24", 3840, 2160, 24, 1, false),
        row("2160p25", "2160p 25", 3840, 2160, 25, 1, false),
        row("2160p2997", "2160p 29.97", 3840, 2160, 30000, 1001, false),
        row("2160p30", "2160p 30", 3840, 2160, 30, 1, false),
        row("2160p50", "2160p 50", 3840, 2160, 50, 1, false),
        row("2160p5994", "2160p 59.94", 3840, 2160, 60000, 1001, false),
        row("2160p60", "2160p 60", 3840, 2160, 60, 1, false),
    };
    return modes;
}

// a / b == factor * c / d, as exact cross products.
bool rateIsMultiple(FrameRate a, FrameRate c, std::int64_t factor) {
    return static_cast<std::int64_t>(a.num) * c.den == factor * c.num * static_cast<std::int64_t>(a.den);
}

} // namespace

std::span<const VideoMode> videoModes() {
    return table();
}

std::optional<VideoMode> findVideoMode(std::string_view name) {
    for (const auto& mode : table()) {
        if (mode.name == name) return mode;
    }
    return std::nullopt;
}

VideoMode customVideoMode(std::int32_t width, std::int32_t height, FrameRate rate) {
    VideoMode mode;
    mode.name = "custom";
    mode.width = width;
    mode.height = height;
    mode.rate = rate;
    mode.interlaced = false;
    mode.label = fmt::format("{}x{} @ {:.3g}", width, height, static_cast<double>(rate.num) / rate.den);
    return mode;
}

std::optional<VideoMode> interlacedCounterpart(const VideoMode& mode) {
    if (mode.interlaced || mode.name == "custom") return std::nullopt;
    for (const auto& row : table()) {
        // The mode's frame rate is exactly twice the row's.
        if (row.interlaced && row.width == mode.width && row.height == mode.height &&
            rateIsMultiple(mode.rate, row.rate, 2))
            return row;
    }
    return std::nullopt;
}

std::optional<VideoMode> progressiveCounterpart(const VideoMode& mode) {
    if (!mode.interlaced) return std::nullopt;
    for (const auto& row : table()) {
        if (!row.interlaced && row.width == mode.width && row.height == mode.height &&
            rateIsMultiple(row.rate, mode.rate, 2))
            return row;
    }
    return std::nullopt;
}

web::Json videoModesJson() {
    web::Json list = web::Json::array();
    for (const auto& mode : table()) {
        list.pushBack(web::Json{{"id", mode.name},
                                {"label", mode.label},
                                {"width", mode.width},
                                {"height", mode.height},
                                {"fps", static_cast<double>(mode.rate.num) / mode.rate.den},
                                {"interlaced", mode.interlaced}});
    }
    list.pushBack(web::Json{{"id", "custom"}, {"label", "Custom resolution (NDI and window)"}});
    return list;
}

} // namespace qn::scanout
