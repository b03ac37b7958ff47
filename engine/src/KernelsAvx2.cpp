// The AVX2/FMA/F16C kernels. This file alone is compiled with those instruction sets enabled;
// it is only called after Avx2Available() said the CPU has them.
#include <immintrin.h>

#include <cstring>
#include <vector>

#include "Kernels.h"

namespace engine {

namespace {

float HorizontalSum(__m256 v) {
    const __m128 pair = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 quad = _mm_add_ps(pair, _mm_movehl_ps(pair, pair));
    return _mm_cvtss_f32(_mm_add_ss(quad, _mm_shuffle_ps(quad, quad, 1)));
}

// Eight weights of a row from column c (c a multiple of 8) as f32.
template <WeightFormat F>
inline __m256 Load8(const std::uint8_t* row, const float* scales, int c) {
    if constexpr (F == WeightFormat::F32) {
        return _mm256_loadu_ps(reinterpret_cast<const float*>(row + static_cast<std::size_t>(c) * 4));
    } else if constexpr (F == WeightFormat::F16) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<std::size_t>(c) * 2)));
    } else if constexpr (F == WeightFormat::BF16) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<std::size_t>(c) * 2));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
    } else if constexpr (F == WeightFormat::Int8) {
        std::int64_t bytes;
        std::memcpy(&bytes, row + c, 8);
        const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes)));
        return _mm256_mul_ps(values, _mm256_set1_ps(scales[c / kQuantBlock]));
    } else {
        std::uint32_t nibbles;
        std::memcpy(&nibbles, row + c / 2, 4);
        const __m256i index = _mm256_and_si256(
            _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(nibbles)), _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
            _mm256_set1_epi32(0x0f));
        const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(kNf4Levels), index);
        const __m256 high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(kNf4Levels + 8), index);
        const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(7)));
        return _mm256_mul_ps(_mm256_blendv_ps(low, high, upper), _mm256_set1_ps(scales[c / kQuantBlock]));
    }
}

template <WeightFormat F>
void Rows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y, int ldy) {
    const int cols = w.cols;
    const int vectorCols = cols / 8 * 8;
    const std::size_t rowBytes = (F == WeightFormat::F32)   ? static_cast<std::size_t>(cols) * 4
                                 : (F == WeightFormat::Int8) ? static_cast<std::size_t>(cols)
                                 : (F == WeightFormat::NF4)  ? static_cast<std::size_t>(cols) / 2
                                                             : static_cast<std::size_t>(cols) * 2;
    const int blocksPerRow = cols / kQuantBlock;
    thread_local std::vector<float> buffer;
    if (tokens > 1) buffer.resize(static_cast<std::size_t>(cols));
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r);
        const float* scales = w.scales != nullptr ? w.scales + static_cast<std::size_t>(r) * blocksPerRow : nullptr;
        if (tokens == 1) {
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
            int c = 0;
            for (; c + 32 <= vectorCols; c += 32) {
                acc0 = _mm256_fmadd_ps(Load8<F>(row, scales, c), _mm256_loadu_ps(x + c), acc0);
                acc1 = _mm256_fmadd_ps(Load8<F>(row, scales, c + 8), _mm256_loadu_ps(x + c + 8), acc1);
                acc2 = _mm256_fmadd_ps(Load8<F>(row, scales, c + 16), _mm256_loadu_ps(x + c + 16), acc2);
                acc3 = _mm256_fmadd_ps(Load8<F>(row, scales, c + 24), _mm256_loadu_ps(x + c + 24), acc3);
            }
            for (; c < vectorCols; c += 8) acc0 = _mm256_fmadd_ps(Load8<F>(row, scales, c), _mm256_loadu_ps(x + c), acc0);
            float sum = HorizontalSum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
            if (c < cols) {
                float tail[8];
                DecodeRow(w, r, c, cols - c, tail);
                for (int i = 0; i < cols - c; ++i) sum += tail[i] * x[c + i];
            }
            y[r] = sum;
            continue;
        }
        // Several tokens: the row is decoded once, then serves every token.
        float* decoded = buffer.data();
        for (int c = 0; c < vectorCols; c += 8) _mm256_storeu_ps(decoded + c, Load8<F>(row, scales, c));
        if (vectorCols < cols) DecodeRow(w, r, vectorCols, cols - vectorCols, decoded + vectorCols);
        int t = 0;
        for (; t + 4 <= tokens; t += 4) {
            const float* x0 = x + static_cast<std::size_t>(t) * ldx;
            const float* x1 = x0 + ldx;
            const float* x2 = x1 + ldx;
            const float* x3 = x2 + ldx;
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
            for (int c = 0; c < vectorCols; c += 8) {
                const __m256 weights = _mm256_loadu_ps(decoded + c);
                acc0 = _mm256_fmadd_ps(weights, _mm256_loadu_ps(x0 + c), acc0);
                acc1 = _mm256_fmadd_ps(weights, _mm256_loadu_ps(x1 + c), acc1);
                acc2 = _mm256_fmadd_ps(weights, _mm256_loadu_ps(x2 + c), acc2);
                acc3 = _mm256_fmadd_ps(weights, _mm256_loadu_ps(x3 + c), acc3);
            }
            float sums[4] = {HorizontalSum(acc0), HorizontalSum(acc1), HorizontalSum(acc2), HorizontalSum(acc3)};
            const float* xs[4] = {x0, x1, x2, x3};
            for (int k = 0; k < 4; ++k) {
                for (int c = vectorCols; c < cols; ++c) sums[k] += decoded[c] * xs[k][c];
                y[static_cast<std::size_t>(t + k) * ldy + r] = sums[k];
            }
        }
        for (; t < tokens; ++t) {
            const float* xt = x + static_cast<std::size_t>(t) * ldx;
            __m256 acc = _mm256_setzero_ps();
            for (int c = 0; c < vectorCols; c += 8)
                acc = _mm256_fmadd_ps(_mm256_loadu_ps(decoded + c), _mm256_loadu_ps(xt + c), acc);
            float sum = HorizontalSum(acc);
            for (int c = vectorCols; c < cols; ++c) sum += decoded[c] * xt[c];
            y[static_cast<std::size_t>(t) * ldy + r] = sum;
        }
    }
}

}  // namespace

void Avx2Rows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y, int ldy) {
    switch (w.format) {
        case WeightFormat::F32:
            return Rows<WeightFormat::F32>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
        case WeightFormat::F16:
            return Rows<WeightFormat::F16>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
        case WeightFormat::BF16:
            return Rows<WeightFormat::BF16>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
        case WeightFormat::Int8:
            return Rows<WeightFormat::Int8>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
        case WeightFormat::NF4:
            return Rows<WeightFormat::NF4>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    }
}

}  // namespace engine
