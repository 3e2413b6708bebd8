#pragma once

// Camera pictures (YUYV, NV12, MJPG) turned into opaque BGRA rows.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qn::capture::detail {

class WebcamPictures {
public:
    WebcamPictures();
    ~WebcamPictures();
    WebcamPictures(const WebcamPictures&) = delete;
    WebcamPictures& operator=(const WebcamPictures&) = delete;

    // Converts one captured buffer; false when it cannot be read (a broken
    // JPEG, a short buffer). The picture is then in bgra() with stride width * 4.
    bool convert(std::uint32_t fourcc, const std::uint8_t* data, std::size_t bytes, std::int32_t width,
                 std::int32_t height, std::int64_t bytesPerLine);
    const std::uint8_t* bgra() const { return bgra_.data(); }

private:
    struct Codec;
    std::unique_ptr<Codec> codec_;
    std::vector<std::uint8_t> bgra_;
};

} // namespace qn::capture::detail
