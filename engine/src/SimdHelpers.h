// Small vector and cache helpers shared by the kernel files that are compiled with AVX2 or more.
// Each file gets its own copy (internal linkage): a copy built with a wider instruction set must
// never be the one a narrower path calls.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace engine {
namespace {

// The sum of a vector's eight lanes.
inline float HorizontalSum(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_shuffle_ps(quad, quad, 1)));
}

// Fetches the weights of the next group of rows while the chunk kernels compute with the current
// one, one cache line per step of their inner loop. A chunk spends long on each group and then
// reads the next one in a burst; the processor's own prefetching sees no stream meanwhile, and a
// burst of software prefetches stalls once the outstanding misses fill up. Spread out, the
// next group is in the cache when its turn comes.
class GroupPrefetcher {
public:
    // Rows `first`, `first + rowBytes`, ... (count of them), `bytes` from each, spread over
    // `steps` calls of Step().
    void Start(const std::uint8_t* first, std::size_t rowBytes, int count, std::size_t bytes, int steps) {
        row_ = first;
        rowBytes_ = rowBytes;
        rowsLeft_ = bytes == 0 ? 0 : count;
        bytes_ = bytes;
        at_ = 0;
        const std::size_t lines = (bytes + 63) / 64 * static_cast<std::size_t>(rowsLeft_);
        perStep_ = steps > 0 ? static_cast<int>((lines + static_cast<std::size_t>(steps) - 1) / steps) : 0;
    }
    void Step() {
        for (int i = 0; i < perStep_ && rowsLeft_ > 0; ++i) {
            _mm_prefetch(reinterpret_cast<const char*>(row_ + at_), _MM_HINT_T0);
            at_ += 64;
            if (at_ >= bytes_) {
                at_ = 0;
                row_ += rowBytes_;
                --rowsLeft_;
            }
        }
    }

private:
    const std::uint8_t* row_ = nullptr;
    std::size_t rowBytes_ = 0, bytes_ = 0, at_ = 0;
    int rowsLeft_ = 0, perStep_ = 0;
};

}  // namespace
}  // namespace engine
