#include "qn/browser/PageFrame.h"

#include <png.h>

#include <array>
#include <cstring>

namespace qn::browser {
namespace {

constexpr std::array<std::int8_t, 256> makeBase64Table() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
    return t;
}

constexpr auto base64Table = makeBase64Table();

} // namespace

bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out) {
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) {
        return false;
    }
    out.resize(text.size() / 4 * 3 + (text.size() % 4 ? text.size() % 4 - 1 : 0));
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    std::size_t i = 0;
    const std::size_t whole = text.size() / 4 * 4;
    for (; i < whole; i += 4) {
        int a = base64Table[in[i]], b = base64Table[in[i + 1]], c = base64Table[in[i + 2]], d = base64Table[in[i + 3]];
        if ((a | b | c | d) < 0) {
            return false;
        }
        std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        *o++ = std::uint8_t(v >> 16);
        *o++ = std::uint8_t(v >> 8);
        *o++ = std::uint8_t(v);
    }
    std::size_t rest = text.size() - whole;
    if (rest > 0) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < rest; ++k) {
            int x = base64Table[in[i + k]];
            if (x < 0) {
                return false;
            }
            v |= std::uint32_t(x) << (18 - 6 * k);
        }
        *o++ = std::uint8_t(v >> 16);
        if (rest == 3) {
            *o++ = std::uint8_t(v >> 8);
        }
    }
    return true;
}

bool decodePngBgra(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& pixels, int& width,
                   int& height, std::string* error) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) {
        if (error) {
            *error = image.message;
        }
        return false;
    }
    image.format = PNG_FORMAT_BGRA;
    pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        if (error) {
            *error = image.message;
        }
        png_image_free(&image);
        return false;
    }
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return true;
}

void premultiplyBgra(std::uint8_t* bgra, std::size_t pixelCount) {
    for (std::size_t i = 0; i < pixelCount; ++i) {
        std::uint8_t* p = bgra + i * 4;
        unsigned a = p[3];
        for (int c = 0; c < 3; ++c) {
            // (x + 128 + ((x + 128) >> 8)) >> 8 is x / 255 rounded, exactly.
            unsigned t = p[c] * a + 128;
            p[c] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
        }
    }
}

} // namespace qn::browser
