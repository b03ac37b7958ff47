// Small vector helpers shared by the kernel files that are compiled with AVX2 or more. Each file
// gets its own copy (internal linkage): a copy built with a wider instruction set must never be
// the one a narrower path calls.
#pragma once

#include <immintrin.h>

namespace engine {
namespace {

// The sum of a vector's eight lanes.
inline float HorizontalSum(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_shuffle_ps(quad, quad, 1)));
}

}  // namespace
}  // namespace engine
