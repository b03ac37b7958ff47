// The AVX-512 kernels (VNNI with F, VL, BW and DQ). Unquantized matrices in prompt chunks use
// 16-wide f32 multiply-adds; the rest of this file is the quantized formats. Their inputs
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
#include <type_traits>
#include <vector>

#include "Kernels.h"
#include "SimdHelpers.h"
#include "ThreadPool.h"

namespace engine {

namespace {

// The NF4 levels as unsigned bytes: round(level * 127) + 128, in both 128-bit halves.
__m256i Nf4ByteTable() {
    struct Table {
        alignas(16) std::uint8_t bytes[16];
        Table() {
            for (int i = 0; i < 16; ++i)
                bytes[i] = static_cast<std::uint8_t>(std::lround(kNf4Levels[i] * 127.0f) + 128);
        }
    };
    static const Table table;
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table.bytes)));
}

// The inputs of some tokens, quantized per block of 64.
struct QuantizedInputs {
    int blocks = 0;
    std::vector<std::int8_t> values;  // [token][block][64], in the order the weights are kept
    std::vector<float> scales;        // [token][block], times the weights' level scale
    // [token][block]: -128 * the block's sum of values, the starting value of its sums.
    std::vector<std::int32_t> offsets;

    const std::int8_t* Values(int token, int block) const {
        return values.data() + (static_cast<std::size_t>(token) * blocks + block) * kQuantBlock;
    }
    float Scale(int token, int block) const {
        return scales[static_cast<std::size_t>(token) * blocks + block];
    }
    std::int32_t Offset(int token, int block) const {
        return offsets[static_cast<std::size_t>(token) * blocks + block];
    }
};

// levelScale multiplies every stored scale: the weights' bytes are levels times 1 / levelScale.
void QuantizeInputs(const float* x, int tokens, int ldx, int cols, bool evenThenOdd, float levelScale,
                    QuantizedInputs& q) {
    q.blocks = cols / kQuantBlock;
    const std::size_t blocks = static_cast<std::size_t>(tokens) * q.blocks;
    q.values.resize(blocks * kQuantBlock);
    q.scales.resize(blocks);
    q.offsets.resize(blocks);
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
            q.offsets[at] = -128 * total;
        }
    }
}

// Calls call(std::integral_constant<int, n>{}) for a run-time n in [1, kMax] (nothing for 0): the
// kernels take their token count as a template argument, and a chunk's last group is smaller.
template <int kMax, typename Call>
inline void ForTokens(int n, Call&& call) {
    if constexpr (kMax > 0) {
        if (n == kMax) return call(std::integral_constant<int, kMax>{});
        ForTokens<kMax - 1>(n, call);
    }
}

// Quantized matrices on this path are kept in panels of 16 rows (VnniPanelize, once at load): a
// panel holds, for each block and each group of four columns, the 16 rows' four bytes side by
// side in one 512-bit register, so that VPDPBUSD with a token's four input bytes broadcast to
// every lane adds four products to each of the 16 rows' sums at once. A block's integer sums then
// need one conversion and one multiply-add per token for all 16 rows (the lanes are the rows),
// and no horizontal sums are left. Int8 panels hold the offset bytes (16 registers a block);
// NF4 panels hold a block's packed bytes the same way (8 registers), whose low nibbles are the
// group of even elements 4p .. 4p + 3 and whose high nibbles the odd ones, which the inputs'
// order (evens, then odds) puts in groups p and p + 8.
constexpr int kPanelRows = 16;

// acc + the four byte products per lane of weights (unsigned) and the four signed bytes at x,
// broadcast to every lane by the instruction itself: the compiler otherwise broadcasts with a
// separate instruction, one more per multiply-add.
inline __m512i DotBroadcast(__m512i acc, __m512i weights, const std::int32_t* x) {
#if defined(__GNUC__)
    __asm__("vpdpbusd %2%{1to16%}, %1, %0" : "+v"(acc) : "v"(weights), "m"(*x));
    return acc;
#else
    return _mm512_dpbusd_epi32(acc, weights, _mm512_set1_epi32(*x));
#endif
}

template <WeightFormat F>
constexpr int kPanelGroups = F == WeightFormat::Int8 ? 16 : 8;  // registers a block

// How far ahead of a panel's block the first tokens' pass fetches its bytes.
constexpr std::size_t kPanelAhead = 8192;

// Transposes 16 rows of 16 dwords (each row a register) into 16 registers of one dword column each.
inline void Transpose16(__m512i (&r)[16]) {
    __m512i t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // In each 128-bit lane L, u[4i + m] now holds column 4L + m of rows 4i .. 4i + 3.
    __m512i u[16];
    for (int i = 0; i < 4; ++i) {
        u[4 * i] = _mm512_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm512_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm512_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm512_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
    }
    // Gather lane L of u[m], u[4 + m], u[8 + m], u[12 + m] into column 4L + m.
    for (int m = 0; m < 4; ++m) {
        const __m512i a = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);  // lanes 0, 1 of each
        const __m512i b = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
        const __m512i c = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xee);  // lanes 2, 3 of each
        const __m512i d = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xee);
        r[m] = _mm512_shuffle_i32x4(a, b, 0x88);
        r[4 + m] = _mm512_shuffle_i32x4(a, b, 0xdd);
        r[8 + m] = _mm512_shuffle_i32x4(c, d, 0x88);
        r[12 + m] = _mm512_shuffle_i32x4(c, d, 0xdd);
    }
}

// The 16 rows' sums of one panel for kTokens tokens from t0, over all blocks.
template <WeightFormat F, int kTokens>
inline void PanelSums(const std::uint8_t* panel, const float* panelScales, const QuantizedInputs& q, int t0,
                      const std::uint8_t* ahead, __m512 (&total)[kTokens]) {
    constexpr int kGroups = kPanelGroups<F>;
    const __m512i table = _mm512_broadcast_i32x4(_mm256_castsi256_si128(Nf4ByteTable()));
    const __m512i nibble = _mm512_set1_epi8(0x0f);
#pragma GCC unroll 8
    for (int j = 0; j < kTokens; ++j) total[j] = _mm512_setzero_ps();
    for (int b = 0; b < q.blocks; ++b) {
        const std::uint8_t* bytes = panel + static_cast<std::size_t>(b) * kGroups * 64;
        // The block's lines ahead are fetched one per register of work, not in a burst at the
        // block's start: a burst stalls once the outstanding misses fill up.
        const std::uint8_t* fetch =
            ahead != nullptr ? ahead + static_cast<std::size_t>(b) * kGroups * 64 : nullptr;
        const auto fetchLine = [fetch](int line) {
            if (fetch != nullptr) _mm_prefetch(reinterpret_cast<const char*>(fetch + line * 64), _MM_HINT_T0);
        };
        // The scales are a stream of their own (one line a block, panels one after another),
        // too slow for the processor to follow: the line as far ahead as the bytes are.
        if (fetch != nullptr) {
            constexpr std::size_t kBlocksAhead = kPanelAhead / (kGroups * 64);
            _mm_prefetch(reinterpret_cast<const char*>(panelScales + (b + kBlocksAhead) * kPanelRows),
                         _MM_HINT_T0);
        }
        const std::int32_t* x[kTokens];
        __m512i acc[kTokens];
#pragma GCC unroll 8
        for (int j = 0; j < kTokens; ++j) {
            x[j] = reinterpret_cast<const std::int32_t*>(q.Values(t0 + j, b));
            // Each sum starts from its token's offset for this block, in every lane.
            acc[j] = _mm512_set1_epi32(q.Offset(t0 + j, b));
        }
        if constexpr (F == WeightFormat::Int8) {
#pragma GCC unroll 16
            for (int g = 0; g < 16; ++g) {
                fetchLine(g);
                const __m512i weights = _mm512_loadu_si512(bytes + g * 64);
#pragma GCC unroll 8
                for (int j = 0; j < kTokens; ++j) acc[j] = DotBroadcast(acc[j], weights, x[j] + g);
            }
        } else {
#pragma GCC unroll 8
            for (int p = 0; p < 8; ++p) {
                fetchLine(p);
                const __m512i packed = _mm512_loadu_si512(bytes + p * 64);
                const __m512i even = _mm512_shuffle_epi8(table, _mm512_and_si512(packed, nibble));
                const __m512i odd =
                    _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(packed, 4), nibble));
#pragma GCC unroll 8
                for (int j = 0; j < kTokens; ++j) {
                    acc[j] = DotBroadcast(acc[j], even, x[j] + p);
                    acc[j] = DotBroadcast(acc[j], odd, x[j] + p + 8);
                }
            }
        }
        const __m512 rowScales = _mm512_loadu_ps(panelScales + static_cast<std::size_t>(b) * kPanelRows);
#pragma GCC unroll 8
        for (int j = 0; j < kTokens; ++j)
            total[j] =
                _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[j]),
                                _mm512_mul_ps(rowScales, _mm512_set1_ps(q.Scale(t0 + j, b))), total[j]);
    }
}

template <WeightFormat F, int kTokens>
inline void PanelTokens(const std::uint8_t* panel, const float* panelScales, const QuantizedInputs& q, int t0,
                        float* y, int ldy, __mmask16 rows) {
    __m512 total[kTokens];
    // The first tokens' pass reads the panel from memory and fetches the bytes 8 KB ahead (the
    // rest of this panel and the next one's start) meanwhile: one thread streaming alone gets
    // about a tenth more from memory with it (4 KB and 32 KB ahead gave less); the later tokens
    // find the panel in the cache.
    PanelSums<F, kTokens>(panel, panelScales, q, t0, t0 == 0 ? panel + kPanelAhead : nullptr, total);
#pragma GCC unroll 8
    for (int j = 0; j < kTokens; ++j)
        _mm512_mask_storeu_ps(y + static_cast<std::size_t>(t0 + j) * ldy, rows, total[j]);
}

// Rows [rowBegin, rowEnd) of a panelled matrix for every token: panel by panel (a range that
// starts or ends inside a panel computes all 16 rows and writes its own), eight tokens at a time;
// a panel is read from memory once and from the cache for the other tokens.
template <WeightFormat F>
void PanelRows(const Matrix& w, int rowBegin, int rowEnd, const QuantizedInputs& q, int tokens, float* y,
               int ldy) {
    const std::size_t panelBytes = static_cast<std::size_t>(q.blocks) * kPanelGroups<F> * 64;
    const std::size_t panelScales = static_cast<std::size_t>(q.blocks) * kPanelRows;
    for (int p = rowBegin / kPanelRows; p * kPanelRows < rowEnd; ++p) {
        const int r0 = p * kPanelRows;
        const int from = std::max(rowBegin, r0) - r0, to = std::min(rowEnd, r0 + kPanelRows) - r0;
        const auto rows = static_cast<__mmask16>(((1u << to) - 1) & ~((1u << from) - 1));
        const std::uint8_t* panel = w.data + panelBytes * static_cast<std::size_t>(p);
        const float* scales = w.scales + panelScales * static_cast<std::size_t>(p);
        float* out = y + r0;
        int t = 0;
        for (; t + 8 <= tokens; t += 8) PanelTokens<F, 8>(panel, scales, q, t, out, ldy, rows);
        ForTokens<7>(tokens - t, [&](auto k) {
            PanelTokens<F, decltype(k)::value>(panel, scales, q, t, out, ldy, rows);
        });
    }
}

// Unquantized matrices in prompt chunks, with 16-wide vectors: four rows of a column tile at a
// time, every weight register serving up to six tokens (24 sums). The weights are converted to
// f32 as they are loaded, once per group of six tokens: the first group reads them from memory
// (one stream, which the processor's prefetching follows) and the later ones from the cache.
// Converting a tile into a buffer first would stall on memory with nothing to compute.
constexpr int kFloatTile = 2048;

// Sixteen weights of an unquantized row from column c, as f32.
template <WeightFormat F>
inline __m512 Load16(const std::uint8_t* row, int c) {
    const std::uint8_t* at = row + static_cast<std::size_t>(c) * (F == WeightFormat::F32 ? 4 : 2);
    if constexpr (F == WeightFormat::F16) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
    } else if constexpr (F == WeightFormat::BF16) {
        return _mm512_castsi512_ps(_mm512_slli_epi32(
            _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at))), 16));
    } else {
        return _mm512_loadu_ps(reinterpret_cast<const float*>(at));
    }
}

// Rows r0 .. r0 + count - 1 (count <= 4; the sums of rows past count are dropped) of one column
// tile, for kTokens tokens from t. Row k's tile starts at first + k * rowStride; tail[k] holds
// its last width - vectorWidth columns, decoded.
template <WeightFormat F, int kTokens>
inline void FloatTile(const std::uint8_t* first, std::ptrdiff_t rowStride, const float (*tail)[16],
                      int vectorWidth, int width, const float* x, int ldx, int c0, int t, float* y, int ldy,
                      int r0, int count, GroupPrefetcher& ahead) {
    const float* xs[kTokens];
    for (int j = 0; j < kTokens; ++j) xs[j] = x + static_cast<std::size_t>(t + j) * ldx + c0;
    __m512 sums[4][kTokens];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
#pragma GCC unroll 6
        for (int j = 0; j < kTokens; ++j) sums[k][j] = _mm512_setzero_ps();
    // One moving pointer each for the weights and the inputs, the rows and tokens at fixed
    // distances from them: with a pointer per row and per token the loop runs out of registers.
    constexpr std::size_t kStep = 16 * (F == WeightFormat::F32 ? 4 : 2);
    const std::uint8_t* w = first;
    const float* in = xs[0];
    for (int c = 0; c < vectorWidth; c += 16, w += kStep, in += 16) {
        ahead.Step();
        __m512 weights[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) weights[k] = Load16<F>(w + k * rowStride, 0);
#pragma GCC unroll 6
        for (int j = 0; j < kTokens; ++j) {
            const __m512 v = _mm512_loadu_ps(in + static_cast<std::ptrdiff_t>(j) * ldx);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) sums[k][j] = _mm512_fmadd_ps(weights[k], v, sums[k][j]);
        }
    }
    for (int k = 0; k < count; ++k) {
        for (int j = 0; j < kTokens; ++j) {
            float sum = HorizontalSum(
                _mm256_add_ps(_mm512_castps512_ps256(sums[k][j]), _mm512_extractf32x8_ps(sums[k][j], 1)));
            for (int c = vectorWidth; c < width; ++c) sum += tail[k][c - vectorWidth] * xs[j][c];
            y[static_cast<std::size_t>(t + j) * ldy + r0 + k] += sum;
        }
    }
}

template <WeightFormat F>
void FloatChunkOf(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                  int ldy) {
    const int cols = w.cols;
    constexpr std::size_t kElementBytes = F == WeightFormat::F32 ? 4 : 2;
    const std::size_t rowBytes = static_cast<std::size_t>(cols) * kElementBytes;
    for (int t = 0; t < tokens; ++t)
        for (int r = rowBegin; r < rowEnd; ++r) y[static_cast<std::size_t>(t) * ldy + r] = 0.0f;
    for (int c0 = 0; c0 < cols; c0 += kFloatTile) {
        const int width = std::min(kFloatTile, cols - c0);
        const int vectorWidth = width / 16 * 16;
        const std::size_t tileBytes = static_cast<std::size_t>(width) * kElementBytes;
        const std::size_t tileOffset = static_cast<std::size_t>(c0) * kElementBytes;
        for (int r0 = rowBegin; r0 < rowEnd; r0 += 4) {
            const int count = std::min(4, rowEnd - r0);
            // The tile kernel reads four rows at one distance from each other: a last group of
            // fewer rows is copied out, its last row repeated (those sums are dropped).
            const std::uint8_t* first = w.data + rowBytes * static_cast<std::size_t>(r0) + tileOffset;
            auto rowStride = static_cast<std::ptrdiff_t>(rowBytes);
            float tail[4][16];
            if (vectorWidth < width)
                for (int k = 0; k < 4; ++k)
                    DecodeRow(w, r0 + std::min(k, count - 1), c0 + vectorWidth, width - vectorWidth, tail[k]);
            if (count < 4) {
                thread_local std::vector<std::uint8_t> copied;
                copied.resize(4 * tileBytes);
                for (int k = 0; k < 4; ++k)
                    std::memcpy(copied.data() + k * tileBytes, first + std::min(k, count - 1) * rowStride,
                                tileBytes);
                first = copied.data();
                rowStride = static_cast<std::ptrdiff_t>(tileBytes);
            }
            GroupPrefetcher ahead;
            ahead.Start(w.data + rowBytes * static_cast<std::size_t>(r0 + 4) + tileOffset, rowBytes,
                        std::max(0, std::min(4, rowEnd - r0 - 4)), tileBytes,
                        vectorWidth / 16 * ((tokens + 5) / 6));
            int t = 0;
            for (; t + 6 <= tokens; t += 6)
                FloatTile<F, 6>(first, rowStride, tail, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count,
                                ahead);
            ForTokens<5>(tokens - t, [&](auto k) {
                FloatTile<F, decltype(k)::value>(first, rowStride, tail, vectorWidth, width, x, ldx, c0, t, y,
                                                 ldy, r0, count, ahead);
            });
        }
    }
}

void FloatChunk(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                int ldy) {
    WithFloatFormat(w.format, [&](auto format) {
        FloatChunkOf<decltype(format)::value>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    });
}

template <WeightFormat F>
void QuantizedRows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                   int ldy) {
    thread_local QuantizedInputs q;
    // The inputs quantized last on this thread, kept for the next piece of the same pool job
    // (a job's inputs do not change while it runs); outside a job nothing is kept.
    struct Key {
        std::uint64_t job;
        const float* x;
        int tokens, ldx, cols;
        bool operator==(const Key&) const = default;
    };
    thread_local Key kept{};
    const Key key{ThreadPool::CurrentJob(), x, tokens, ldx, w.cols};
    // Int8 bytes are the levels themselves; NF4 levels in [-1, 1] become bytes times 127.
    const bool nf4 = F == WeightFormat::NF4;
    if (key.job == 0 || !(key == kept)) {
        QuantizeInputs(x, tokens, ldx, w.cols, nf4, nf4 ? 1.0f / 127.0f : 1.0f, q);
        kept = key;
    }
    PanelRows<F>(w, rowBegin, rowEnd, q, tokens, y, ldy);
}

// A matrix kept by columns, 16 rows a register: kRegs registers of rows for kTokens tokens,
// each column's weights times each token's input (broadcast by the multiply-add itself).
template <WeightFormat F, int kRegs, int kTokens>
inline void ColumnsTile(const Matrix& w, const float* x, int ldx, int t, float* y, int ldy, int r0) {
    __m512 sums[kTokens][kRegs];
#pragma GCC unroll 8
    for (int j = 0; j < kTokens; ++j)
#pragma GCC unroll 4
        for (int g = 0; g < kRegs; ++g) sums[j][g] = _mm512_setzero_ps();
    constexpr std::size_t kElement = F == WeightFormat::F32 ? 4 : 2;
    const std::uint8_t* column = w.data + static_cast<std::size_t>(r0) * kElement;
    const std::size_t columnBytes = static_cast<std::size_t>(w.rows) * kElement;
    const float* in = x + static_cast<std::size_t>(t) * ldx;
    for (int c = 0; c < w.cols; ++c, column += columnBytes) {
        __m512 weights[kRegs];
#pragma GCC unroll 4
        for (int g = 0; g < kRegs; ++g) weights[g] = Load16<F>(column, 16 * g);
#pragma GCC unroll 8
        for (int j = 0; j < kTokens; ++j) {
            const __m512 value = _mm512_set1_ps(in[static_cast<std::ptrdiff_t>(j) * ldx + c]);
#pragma GCC unroll 4
            for (int g = 0; g < kRegs; ++g) sums[j][g] = _mm512_fmadd_ps(weights[g], value, sums[j][g]);
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < kTokens; ++j)
#pragma GCC unroll 4
        for (int g = 0; g < kRegs; ++g)
            _mm512_storeu_ps(y + static_cast<std::size_t>(t + j) * ldy + r0 + 16 * g, sums[j][g]);
}

template <WeightFormat F>
void VnniColumnsOf(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                   int ldy) {
    int r0 = rowBegin;
    if (tokens == 1) {
        // One token: four registers of rows, so that four sums are in flight at once.
        for (; r0 + 64 <= rowEnd; r0 += 64) ColumnsTile<F, 4, 1>(w, x, ldx, 0, y, ldy, r0);
    }
    for (; r0 + 32 <= rowEnd; r0 += 32) {
        int t = 0;
        for (; t + 6 <= tokens; t += 6) ColumnsTile<F, 2, 6>(w, x, ldx, t, y, ldy, r0);
        ForTokens<5>(tokens - t,
                     [&](auto k) { ColumnsTile<F, 2, decltype(k)::value>(w, x, ldx, t, y, ldy, r0); });
    }
    // Rows left over at the end of the range.
    if (r0 < rowEnd) Avx2Columns(w, r0, rowEnd, x, tokens, ldx, y, ldy);
}

}  // namespace

void VnniColumns(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                 int ldy) {
    WithFloatFormat(w.format, [&](auto format) {
        VnniColumnsOf<decltype(format)::value>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    });
}

void VnniRows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
              int ldy) {
    // Quantized matrices are read here once they are in panels; anything else goes to the AVX2
    // path.
    if (w.panels) {
        if (w.format == WeightFormat::Int8)
            return QuantizedRows<WeightFormat::Int8>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
        if (w.format == WeightFormat::NF4)
            return QuantizedRows<WeightFormat::NF4>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    }
    if (tokens > 1 &&
        (w.format == WeightFormat::F32 || w.format == WeightFormat::F16 || w.format == WeightFormat::BF16))
        return FloatChunk(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    Avx2Rows(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
}

namespace {

// Writes panel p of q (sized for panels) from `count` quantized rows laid out by rows at
// data/scales, the panel's first row first; rows past count are offset zeros (Int8) or level
// 0 (NF4), with scales of zero.
void WritePanel(const std::uint8_t* data, const float* scales, int count, Matrix& q, int p) {
    const bool nf4 = q.format == WeightFormat::NF4;
    const int blocks = q.cols / kQuantBlock;
    const int groups = nf4 ? 8 : 16;
    const std::size_t rowBytes =
        nf4 ? static_cast<std::size_t>(q.cols) / 2 : static_cast<std::size_t>(q.cols);
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    for (int b = 0; b < blocks; ++b) {
        const std::size_t at = static_cast<std::size_t>(p) * blocks + static_cast<std::size_t>(b);
        __m512i r[16];
        for (int k = 0; k < kPanelRows; ++k) {
            if (k >= count) {
                r[k] = nf4 ? _mm512_setzero_si512() : flip;
                q.ownedScales[at * kPanelRows + static_cast<std::size_t>(k)] = 0.0f;
                continue;
            }
            const std::uint8_t* from = data + rowBytes * static_cast<std::size_t>(k);
            r[k] = nf4 ? _mm512_maskz_loadu_epi8(0xffffffffull, from + static_cast<std::size_t>(b) * 32)
                       : _mm512_xor_si512(_mm512_loadu_si512(from + static_cast<std::size_t>(b) * 64), flip);
            q.ownedScales[at * kPanelRows + static_cast<std::size_t>(k)] =
                scales[static_cast<std::size_t>(k) * blocks + static_cast<std::size_t>(b)];
        }
        Transpose16(r);
        for (int g = 0; g < groups; ++g)
            _mm512_storeu_si512(q.ownedData.data() + (at * groups + static_cast<std::size_t>(g)) * 64, r[g]);
    }
}

}  // namespace

int PanelCount(const Matrix& q) {
    return (q.rows + kPanelRows - 1) / kPanelRows;
}

void SizePanels(Matrix& q) {
    const std::size_t blocks = static_cast<std::size_t>(q.cols / kQuantBlock);
    const std::size_t panels = static_cast<std::size_t>(PanelCount(q));
    q.ownedData.assign(panels * blocks * (q.format == WeightFormat::NF4 ? 8 : 16) * 64, 0);
    q.ownedScales.assign(panels * blocks * kPanelRows, 0.0f);
    q.data = q.ownedData.data();
    q.scales = q.ownedScales.data();
    q.panels = true;
}

void QuantizePanels(const Matrix& source, Matrix& q, int panelBegin, int panelEnd) {
    const std::size_t sourceRowBytes =
        static_cast<std::size_t>(source.cols) * (source.format == WeightFormat::F32 ? 4 : 2);
    const int blocks = q.cols / kQuantBlock;
    // One panel's rows, quantized as rows first.
    Matrix rows;
    rows.cols = q.cols;
    rows.format = q.format;
    rows.rows = kPanelRows;
    rows.ownedData.assign(
        static_cast<std::size_t>(kPanelRows) * (q.format == WeightFormat::NF4 ? q.cols / 2 : q.cols), 0);
    rows.ownedScales.assign(static_cast<std::size_t>(kPanelRows) * blocks, 0.0f);
    for (int p = panelBegin; p < panelEnd; ++p) {
        const int r0 = p * kPanelRows;
        const int count = std::min(kPanelRows, q.rows - r0);
        Matrix part;  // a view of the panel's rows
        part.cols = source.cols;
        part.format = source.format;
        part.rows = count;
        part.data = source.data + sourceRowBytes * static_cast<std::size_t>(r0);
        QuantizeRows(part, rows, 0, count);
        WritePanel(rows.ownedData.data(), rows.ownedScales.data(), count, q, p);
    }
}

void VnniPanelize(Matrix& q) {
    if (q.panels || (q.format != WeightFormat::Int8 && q.format != WeightFormat::NF4)) return;
    Matrix panelled;
    panelled.rows = q.rows;
    panelled.cols = q.cols;
    panelled.format = q.format;
    SizePanels(panelled);
    const std::size_t rowBytes = q.format == WeightFormat::NF4 ? static_cast<std::size_t>(q.cols) / 2
                                                               : static_cast<std::size_t>(q.cols);
    const std::size_t blocks = static_cast<std::size_t>(q.cols / kQuantBlock);
    for (int p = 0; p < PanelCount(q); ++p) {
        const std::size_t r0 = static_cast<std::size_t>(p) * kPanelRows;
        WritePanel(q.data + rowBytes * r0, q.scales + blocks * r0,
                   std::min(kPanelRows, q.rows - p * kPanelRows), panelled, p);
    }
    q = std::move(panelled);
}

}  // namespace engine
