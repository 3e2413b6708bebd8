#include "qn/browser/PageFrame.h"

#include <png.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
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

namespace {

struct MemoryReader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t offset;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* r = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if (r->size - r->offset < length) {
        png_error(png, "truncated PNG");
    }
    std::memcpy(out, r->data + r->offset, length);
    r->offset += length;
}

struct ReadState {
    std::string message;
};

void onPngError(png_structp png, png_const_charp text) {
    static_cast<ReadState*>(png_get_error_ptr(png))->message = text;
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

} // namespace

bool decodePngBgra(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& pixels, int& width,
                   int& height, std::string* error) {
    ReadState state;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, onPngError, onPngWarning);
    if (png == nullptr) {
        if (error) {
            *error = "out of memory";
        }
        return false;
    }
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{data, size, 0};
    std::vector<png_bytep> rows;
    // No locals with destructors may be made between here and the reads:
    // libpng reports errors with longjmp.
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (error) {
            *error = state.message.empty() ? "invalid PNG" : state.message;
        }
        return false;
    }
    png_set_read_fn(png, &reader, readFromMemory);
    // The engine's pictures come over a local pipe: checksums only cost time.
#ifdef PNG_IGNORE_ADLER32
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    const int colorType = png_get_color_type(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
        png_set_gray_to_rgb(png);
    }
    if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    }
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != std::size_t(w) * 4) {
        png_error(png, "unexpected PNG layout");
    }
    pixels.resize(std::size_t(w) * h * 4);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) {
        rows[y] = pixels.data() + std::size_t(y) * w * 4;
    }
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

namespace {

void premultiplyPixels(std::uint8_t* bgra, std::size_t pixelCount) {
    for (std::size_t i = 0; i < pixelCount; ++i) {
        std::uint8_t* p = bgra + i * 4;
        const unsigned a = p[3];
        for (int c = 0; c < 3; ++c) {
            // (x + 128 + ((x + 128) >> 8)) >> 8 is x / 255 rounded, exactly.
            unsigned t = p[c] * a + 128;
            p[c] = static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
        }
    }
}

} // namespace

void premultiplyBgra(std::uint8_t* bgra, std::size_t pixelCount) {
    // Graphics are mostly runs of fully transparent or fully opaque pixels:
    // runs of eight such pixels take the short way.
    constexpr std::uint64_t alphaMask = 0xFF000000FF000000ull;
    std::size_t i = 0;
    for (; i + 8 <= pixelCount; i += 8) {
        std::uint8_t* run = bgra + i * 4;
        std::uint64_t w[4];
        std::memcpy(w, run, sizeof w);
        const std::uint64_t allAlpha = w[0] & w[1] & w[2] & w[3] & alphaMask;
        const std::uint64_t any = w[0] | w[1] | w[2] | w[3];
        if (allAlpha == alphaMask) {
            continue; // opaque: unchanged
        }
        if ((any & alphaMask) == 0) {
            if (any != 0) {
                std::memset(run, 0, sizeof w); // transparent: black
            }
            continue;
        }
        premultiplyPixels(run, 8);
    }
    premultiplyPixels(bgra + i * 4, pixelCount - i);
}

void clampToAlphaBgra(std::uint8_t* bgra, std::size_t pixelCount) {
    std::size_t i = 0;
#ifdef __SSE2__
    // Four pixels at a time: each pixel's alpha spread over its four bytes,
    // then the bytewise minimum (alpha stays itself).
    for (; i + 4 <= pixelCount; i += 4) {
        auto* p = reinterpret_cast<__m128i*>(bgra + i * 4);
        const __m128i v = _mm_loadu_si128(p);
        const __m128i a = _mm_srli_epi32(v, 24);
        const __m128i spread = _mm_or_si128(_mm_or_si128(a, _mm_slli_epi32(a, 8)),
                                            _mm_or_si128(_mm_slli_epi32(a, 16), _mm_slli_epi32(a, 24)));
        _mm_storeu_si128(p, _mm_min_epu8(v, spread));
    }
#endif
    for (; i < pixelCount; ++i) {
        std::uint8_t* p = bgra + i * 4;
        for (int c = 0; c < 3; ++c) {
            p[c] = std::min(p[c], p[3]);
        }
    }
}

} // namespace qn::browser
