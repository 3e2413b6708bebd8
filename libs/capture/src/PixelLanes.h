/*
 * Moves pixels between bytes and floats: loadPixel widens one pixel for arithmetic, and rowTo8
 * narrows a finished run back to bytes. Each has an SSE2 path and a portable one with equal
 * results.
 */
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
    // Copied rather than dereferenced, so p needs no alignment.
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

// out[i] = to8 of in[i] (already scaled to 0..255): limited to 0..255, then
// rounded half up.
inline void rowTo8(const float* in, std::uint8_t* out, int count) {
    int i = 0;
#ifdef __SSE2__
    const __m128 lo = _mm_setzero_ps(), hi = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
    auto word = [&](const float* p) {
        // Operand order matters: for NaN, max returns its second operand, here 0, as the scalar
        // loop does.
        return _mm_cvttps_epi32(_mm_add_ps(_mm_min_ps(_mm_max_ps(_mm_loadu_ps(p), lo), hi), half));
    };
    for (; i + 16 <= count; i += 16) {
        // The values already fit 0..255, so the saturating packs only narrow them and keep their
        // order.
        const __m128i a = _mm_packs_epi32(word(in + i), word(in + i + 4));
        const __m128i b = _mm_packs_epi32(word(in + i + 8), word(in + i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    }
#endif
    // Handles the last count % 16 values, or the whole run without SSE2.
    for (; i < count; ++i) {
        float v = in[i] > 0.0f ? in[i] : 0.0f;
        v = v < 255.0f ? v : 255.0f;
        out[i] = static_cast<std::uint8_t>(static_cast<int>(v + 0.5f));
    }
}

} // namespace qn::capture
