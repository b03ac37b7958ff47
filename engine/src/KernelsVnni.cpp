// Integer kernels for the quantized formats on CPUs with AVX-512 VNNI (and VL, BW): the inputs
// are quantized to signed bytes per block of 64 (one f32 scale each), the weights become
// unsigned bytes offset by 128, and VPDPBUSD multiplies and sums four byte pairs per 32-bit lane.
// Decoding a weight to f32 costs more than reading it; with byte products a 4-bit or 8-bit
// matrix is read about as fast as memory delivers it, and a prompt chunk does four times the
// multiply-adds per instruction of the f32 kernels.
//
//   sum_i w_i x_i = sw * sx * sum_i (u_i - 128) q_i = sw * sx * (sum_i u_i q_i - 128 sum_i q_i)
//
// with u_i = w_i / sw + 128 (Int8: the stored byte with its top bit flipped; NF4: a table of the
// 16 levels times 127, plus 128) and q_i = round(x_i / sx). The second sum depends on the input
// alone, so it is computed once per block and starts the block's accumulator.
//
// NF4 keeps element 2k of a block in the low nibble of byte k and 2k + 1 in the high one: the
// inputs are quantized in that order (a block's 32 even elements, then its 32 odd ones), so the
// nibbles are used where they lie. This file alone is compiled with those instruction sets; it is
// only called after VnniAvailable() said the CPU and the system have them.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kernels.h"
#include "VectorSum.h"

namespace engine {

namespace {

// The NF4 levels as unsigned bytes: round(level * 127) + 128, in both 128-bit halves.
__m256i Nf4ByteTable() {
    alignas(16) std::uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<std::uint8_t>(std::lround(kNf4Levels[i] * 127.0f) + 128);
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(bytes)));
}

// The inputs of some tokens, quantized per block of 64.
struct QuantizedInputs {
    int blocks = 0;
    std::vector<std::int8_t> values;  // [token][block][64], in the order the weights are kept
    std::vector<float> scales;        // [token][block], times the weights' level scale
    // [token][block][8]: -128 * the block's sum of values in lane 0, zero in the others; the
    // starting value of a block's accumulator.
    std::vector<std::int32_t> offsets;

    const std::int8_t* Values(int token, int block) const {
        return values.data() + (static_cast<std::size_t>(token) * blocks + block) * kQuantBlock;
    }
    float Scale(int token, int block) const {
        return scales[static_cast<std::size_t>(token) * blocks + block];
    }
    const std::int32_t* Offset(int token, int block) const {
        return offsets.data() + (static_cast<std::size_t>(token) * blocks + block) * 8;
    }
};

// levelScale multiplies every stored scale: the weights' bytes are levels times 1 / levelScale.
void QuantizeInputs(const float* x, int tokens, int ldx, int cols, bool evenThenOdd, float levelScale,
                    QuantizedInputs& q) {
    q.blocks = cols / kQuantBlock;
    const std::size_t blocks = static_cast<std::size_t>(tokens) * q.blocks;
    q.values.resize(blocks * kQuantBlock);
    q.scales.resize(blocks);
    q.offsets.assign(blocks * 8, 0);
    for (int t = 0; t < tokens; ++t) {
        for (int b = 0; b < q.blocks; ++b) {
            const float* in =
                x + static_cast<std::size_t>(t) * ldx + static_cast<std::size_t>(b) * kQuantBlock;
            __m256 absMax = _mm256_setzero_ps();
            const __m256 signBit = _mm256_set1_ps(-0.0f);
            for (int i = 0; i < kQuantBlock; i += 8)
                absMax = _mm256_max_ps(absMax, _mm256_andnot_ps(signBit, _mm256_loadu_ps(in + i)));
            __m128 m = _mm_max_ps(_mm256_castps256_ps128(absMax), _mm256_extractf128_ps(absMax, 1));
            m = _mm_max_ps(m, _mm_movehl_ps(m, m));
            m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
            const float scale = _mm_cvtss_f32(m) / 127.0f;
            const __m256 inverse = _mm256_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
            const std::size_t at = static_cast<std::size_t>(t) * q.blocks + b;
            q.scales[at] = scale * levelScale;
            // Levels rounded to the nearest, ties to even; |x| <= max keeps them within +-127.
            __m256i levels[8];
            __m256i sum = _mm256_setzero_si256();
            for (int i = 0; i < 8; ++i) {
                levels[i] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(in + i * 8), inverse));
                sum = _mm256_add_epi32(sum, levels[i]);
            }
            // Narrowed to bytes in element order (packs work per 128-bit half).
            const auto bytes32 = [&](int i) {
                const __m256i words = _mm256_packs_epi32(levels[i], levels[i + 1]);
                const __m256i words2 = _mm256_packs_epi32(levels[i + 2], levels[i + 3]);
                return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(words, words2),
                                                   _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
            };
            __m256i first = bytes32(0), second = bytes32(4);
            if (evenThenOdd) {
                // Per 16 bytes: the even elements, then the odd ones; then the halves regrouped.
                const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                                       0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
                const __m256i a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(first, split), 0xd8);
                const __m256i c = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(second, split), 0xd8);
                first = _mm256_permute2x128_si256(a, c, 0x20);
                second = _mm256_permute2x128_si256(a, c, 0x31);
            }
            std::int8_t* out = q.values.data() + at * kQuantBlock;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), first);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32), second);
            const __m128i pair = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
            const __m128i quad = _mm_add_epi32(pair, _mm_shuffle_epi32(pair, 0x4e));
            const int total = _mm_cvtsi128_si32(_mm_add_epi32(quad, _mm_shuffle_epi32(quad, 0xb1)));
            q.offsets[at * 8] = -128 * total;
        }
    }
}

// The 64 weights of block b of a row as offset bytes, in two halves of 32.
template <WeightFormat F>
inline void LoadBlock(const std::uint8_t* row, int b, __m256i table, __m256i& first, __m256i& second) {
    if constexpr (F == WeightFormat::Int8) {
        const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
        first = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + b * 64)), flip);
        second =
            _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + b * 64 + 32)), flip);
    } else {
        const __m256i nibble = _mm256_set1_epi8(0x0f);
        const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + b * 32));
        first = _mm256_shuffle_epi8(table, _mm256_and_si256(packed, nibble));
        second = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(packed, 4), nibble));
    }
}

inline __m256i Dot64(__m256i acc, __m256i first, __m256i second, const std::int8_t* x) {
    acc = _mm256_dpbusd_epi32(acc, first, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)));
    return _mm256_dpbusd_epi32(acc, second, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32)));
}

inline __m256i LoadOffset(const std::int32_t* offset) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset));
}

// The row whose bytes are fetched while a row is summed, counted ahead of it: on a matrix far
// larger than the caches two threads read about 15% faster with it than with the processor's
// own prefetching alone (2 and 16 rows ahead were no better than none).
constexpr std::size_t kPrefetchRows = 4;

// One token: each row is read once, two blocks per step into two sums.
template <WeightFormat F>
void OneToken(const Matrix& w, int rowBegin, int rowEnd, const QuantizedInputs& q, float* y) {
    const std::size_t rowBytes =
        F == WeightFormat::Int8 ? static_cast<std::size_t>(w.cols) : static_cast<std::size_t>(w.cols) / 2;
    const int blocks = q.blocks;
    const __m256i table = Nf4ByteTable();
    constexpr int blockBytes = F == WeightFormat::Int8 ? kQuantBlock : kQuantBlock / 2;
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r);
        const float* rowScales = w.scales + static_cast<std::size_t>(r) * blocks;
        __m256 total0 = _mm256_setzero_ps(), total1 = _mm256_setzero_ps();
        int b = 0;
        const std::uint8_t* ahead = row + kPrefetchRows * rowBytes;
        for (; b + 2 <= blocks; b += 2) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + b * blockBytes), _MM_HINT_T0);
            if constexpr (blockBytes * 2 > 64)
                _mm_prefetch(reinterpret_cast<const char*>(ahead + b * blockBytes + 64), _MM_HINT_T0);
            __m256i w0, w1, w2, w3;
            LoadBlock<F>(row, b, table, w0, w1);
            LoadBlock<F>(row, b + 1, table, w2, w3);
            const __m256i a0 = Dot64(LoadOffset(q.Offset(0, b)), w0, w1, q.Values(0, b));
            const __m256i a1 = Dot64(LoadOffset(q.Offset(0, b + 1)), w2, w3, q.Values(0, b + 1));
            total0 =
                _mm256_fmadd_ps(_mm256_cvtepi32_ps(a0), _mm256_set1_ps(rowScales[b] * q.Scale(0, b)), total0);
            total1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(a1),
                                     _mm256_set1_ps(rowScales[b + 1] * q.Scale(0, b + 1)), total1);
        }
        if (b < blocks) {
            __m256i w0, w1;
            LoadBlock<F>(row, b, table, w0, w1);
            const __m256i a0 = Dot64(LoadOffset(q.Offset(0, b)), w0, w1, q.Values(0, b));
            total0 =
                _mm256_fmadd_ps(_mm256_cvtepi32_ps(a0), _mm256_set1_ps(rowScales[b] * q.Scale(0, b)), total0);
        }
        y[r] = HorizontalSum(_mm256_add_ps(total0, total1));
    }
}

// Four rows by kTokens tokens of a chunk over blocks [b0, b1). The rows' offset bytes are
// already decoded into `decoded` (four rows of `stride` bytes, from block b0); `products`
// holds each block's row scale times input scale, [block - b0][row][token of the chunk], so
// that a block's integer sum costs two instructions to convert and add (the product comes as
// a broadcast operand of the multiply-add). Every weight register serves kTokens tokens.
template <int kTokens>
inline void ChunkTile(const std::uint8_t* decoded, std::size_t stride, const float* products, int tokens,
                      int b0, int b1, const QuantizedInputs& q, int t0, __m256 (&total)[4][kTokens]) {
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
#pragma GCC unroll 4
        for (int j = 0; j < kTokens; ++j) total[k][j] = _mm256_setzero_ps();
    for (int b = b0; b < b1; ++b) {
        // Each sum starts from its token's offset for this block.
        __m256i acc[4][kTokens];
#pragma GCC unroll 4
        for (int j = 0; j < kTokens; ++j) {
            const __m256i offset = LoadOffset(q.Offset(t0 + j, b));
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) acc[k][j] = offset;
        }
#pragma GCC unroll 2
        for (int half = 0; half < 2; ++half) {
            __m256i weights[4];
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k)
                weights[k] = _mm256_load_si256(
                    reinterpret_cast<const __m256i*>(decoded + static_cast<std::size_t>(k) * stride +
                                                     static_cast<std::size_t>(b - b0) * 64 + half * 32));
#pragma GCC unroll 4
            for (int j = 0; j < kTokens; ++j) {
                const __m256i x =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q.Values(t0 + j, b) + half * 32));
#pragma GCC unroll 4
                for (int k = 0; k < 4; ++k) acc[k][j] = _mm256_dpbusd_epi32(acc[k][j], weights[k], x);
            }
        }
        const float* blockProducts = products + static_cast<std::size_t>(b - b0) * 4 * tokens + t0;
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k)
#pragma GCC unroll 4
            for (int j = 0; j < kTokens; ++j)
                total[k][j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(acc[k][j]),
                                              _mm256_set1_ps(blockProducts[k * tokens + j]), total[k][j]);
    }
}

// Several tokens (prompt chunks): the columns go in tiles whose quantized inputs stay in the
// second-level cache; four rows of a tile are decoded to offset bytes once and serve every
// token of the chunk, three at a time.
template <WeightFormat F>
void Chunk(const Matrix& w, int rowBegin, int rowEnd, const QuantizedInputs& q, int tokens, float* y,
           int ldy) {
    constexpr int kTileBlocks = 32;  // 2,048 columns
    constexpr std::size_t kBlockBytes = F == WeightFormat::Int8 ? kQuantBlock : kQuantBlock / 2;
    const std::size_t rowBytes =
        F == WeightFormat::Int8 ? static_cast<std::size_t>(w.cols) : static_cast<std::size_t>(w.cols) / 2;
    const int blocks = q.blocks;
    const __m256i table = Nf4ByteTable();
    alignas(32) std::uint8_t decoded[4][kTileBlocks * 64];
    for (int t = 0; t < tokens; ++t)
        for (int r = rowBegin; r < rowEnd; ++r) y[static_cast<std::size_t>(t) * ldy + r] = 0.0f;
    // The input scales by block, then token, for the products below.
    thread_local std::vector<float> inputScales, products;
    inputScales.resize(static_cast<std::size_t>(blocks) * tokens);
    for (int t = 0; t < tokens; ++t)
        for (int b = 0; b < blocks; ++b)
            inputScales[static_cast<std::size_t>(b) * tokens + t] = q.Scale(t, b);
    products.resize(static_cast<std::size_t>(kTileBlocks) * 4 * tokens);
    for (int b0 = 0; b0 < blocks; b0 += kTileBlocks) {
        const int b1 = std::min(blocks, b0 + kTileBlocks);
        for (int r0 = rowBegin; r0 < rowEnd; r0 += 4) {
            const int count = std::min(4, rowEnd - r0);
            for (int k = 0; k < 4; ++k) {
                float* rowProducts = products.data() + static_cast<std::size_t>(k) * tokens;
                if (k >= count) {
                    // Rows past the end of the range: offset zeros with scales of zero.
                    std::memset(decoded[k], 0x80, sizeof decoded[k]);
                    for (int b = b0; b < b1; ++b)
                        std::fill_n(rowProducts + static_cast<std::size_t>(b - b0) * 4 * tokens, tokens,
                                    0.0f);
                    continue;
                }
                const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r0 + k);
                const float* rowScales = w.scales + static_cast<std::size_t>(r0 + k) * blocks;
                // The same tile of the row four ahead is fetched meanwhile: the jumps from row to
                // row are too far for the processor to foresee.
                if (r0 + 4 + k < rowEnd) {
                    const std::uint8_t* next =
                        row + 4 * rowBytes + static_cast<std::size_t>(b0) * kBlockBytes;
                    for (std::size_t at = 0; at < static_cast<std::size_t>(b1 - b0) * kBlockBytes; at += 64)
                        _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T0);
                }
                for (int b = b0; b < b1; ++b) {
                    __m256i first, second;
                    LoadBlock<F>(row, b, table, first, second);
                    std::uint8_t* out = decoded[k] + static_cast<std::size_t>(b - b0) * 64;
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out), first);
                    _mm256_store_si256(reinterpret_cast<__m256i*>(out + 32), second);
                    float* blockProducts = rowProducts + static_cast<std::size_t>(b - b0) * 4 * tokens;
                    const float* scales = inputScales.data() + static_cast<std::size_t>(b) * tokens;
                    const __m256 rowScale = _mm256_set1_ps(rowScales[b]);
                    int t = 0;
                    for (; t + 8 <= tokens; t += 8)
                        _mm256_storeu_ps(blockProducts + t,
                                         _mm256_mul_ps(rowScale, _mm256_loadu_ps(scales + t)));
                    for (; t < tokens; ++t) blockProducts[t] = rowScales[b] * scales[t];
                }
            }
            const auto add = [&](int t0, const __m256(*total)[3], int n) {
                for (int k = 0; k < count; ++k)
                    for (int j = 0; j < n; ++j)
                        y[static_cast<std::size_t>(t0 + j) * ldy + r0 + k] += HorizontalSum(total[k][j]);
            };
            int t = 0;
            for (; t + 3 <= tokens; t += 3) {
                __m256 total[4][3];
                ChunkTile<3>(decoded[0], sizeof decoded[0], products.data(), tokens, b0, b1, q, t, total);
                add(t, total, 3);
            }
            for (; t < tokens; ++t) {
                __m256 one[4][1];
                ChunkTile<1>(decoded[0], sizeof decoded[0], products.data(), tokens, b0, b1, q, t, one);
                __m256 total[4][3];
                for (int k = 0; k < 4; ++k) total[k][0] = one[k][0];
                add(t, total, 1);
            }
        }
    }
}

template <WeightFormat F>
void QuantizedRows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                   int ldy) {
    thread_local QuantizedInputs q;
    // Int8 bytes are the levels themselves; NF4 levels in [-1, 1] become bytes times 127.
    const bool nf4 = F == WeightFormat::NF4;
    QuantizeInputs(x, tokens, ldx, w.cols, nf4, nf4 ? 1.0f / 127.0f : 1.0f, q);
    if (tokens == 1) return OneToken<F>(w, rowBegin, rowEnd, q, y);
    Chunk<F>(w, rowBegin, rowEnd, q, tokens, y, ldy);
}

}  // namespace

void VnniRows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
              int ldy) {
    // A quantized matrix always has whole blocks; anything else is read as f32 by the AVX2 path.
    if (w.cols % kQuantBlock == 0) {
        if (w.format == WeightFormat::Int8)
            return QuantizedRows<WeightFormat::Int8>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
        if (w.format == WeightFormat::NF4)
            return QuantizedRows<WeightFormat::NF4>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    }
    Avx2Rows(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
}

}  // namespace engine
