#pragma once

// One premultiplied BGRA pixel as four float lanes (0..255), for kernels.

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qn::capture {

typedef float Pixel4 __attribute__((vector_size(16)));

inline Pixel4 loadPixel(const std::uint8_t* p) {
#ifdef __SSE2__
    std::int32_t word;
    std::memcpy(&word, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(word), zero), zero);
    return reinterpret_cast<Pixel4>(_mm_cvtepi32_ps(wide));
#else
    typedef std::uint8_t Bytes4 __attribute__((vector_size(4)));
    Bytes4 b;
    std::memcpy(&b, p, 4);
    return __builtin_convertvector(b, Pixel4);
#endif
}

} // namespace qn::capture
