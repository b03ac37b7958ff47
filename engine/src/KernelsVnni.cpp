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
#include <vector>

#include "Kernels.h"
#include "SimdHelpers.h"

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

// The row whose bytes are fetched while a row is summed, counted ahead of it: on a matrix far
// larger than the caches two threads read about 15% faster with it than with the processor's
// own prefetching alone (2 and 16 rows ahead were no better than none).
constexpr std::size_t kPrefetchRows = 4;

// The sum of a 16-lane vector.
inline float HorizontalSum16(__m512 v) {
    return HorizontalSum(_mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)));
}

// One token: each row is read once, 64 bytes per register: one Int8 block, or two NF4 blocks
// (the low nibbles of both, then the high ones). For NF4 the inputs of a pair of blocks are
// reordered to match: block b's even elements, block b + 1's, then b's odd ones and b + 1's;
// a last block without a partner pairs with zeros. A register's lanes 0-7 then sum block b and
// lanes 8-15 block b + 1, each with its own offset and scale.
template <WeightFormat F>
void OneToken(const Matrix& w, int rowBegin, int rowEnd, const QuantizedInputs& q, float* y) {
    constexpr bool kNf4 = F == WeightFormat::NF4;
    constexpr int kPerRegister = kNf4 ? 2 : 1;  // blocks
    constexpr int kInputBytes = 64 * kPerRegister;
    const int blocks = q.blocks;
    const int groups = (blocks + kPerRegister - 1) / kPerRegister;
    const std::size_t rowBytes =
        kNf4 ? static_cast<std::size_t>(w.cols) / 2 : static_cast<std::size_t>(w.cols);
    // Inputs [group][64 or 128 bytes] and each group's starting sums [group][16 lanes].
    thread_local std::vector<std::int8_t> inputs;
    thread_local std::vector<std::int32_t> offsets;
    inputs.assign(static_cast<std::size_t>(groups) * kInputBytes, 0);
    offsets.assign(static_cast<std::size_t>(groups) * 16, 0);
    for (int b = 0; b < blocks; ++b) {
        const int g = b / kPerRegister, part = b % kPerRegister;
        std::int8_t* to = inputs.data() + static_cast<std::size_t>(g) * kInputBytes;
        const std::int8_t* from = q.Values(0, b);
        if (kNf4) {
            std::memcpy(to + part * 32, from, 32);
            std::memcpy(to + 64 + part * 32, from + 32, 32);
        } else {
            std::memcpy(to, from, 64);
        }
        offsets[static_cast<std::size_t>(g) * 16 + part * 8] = q.Offset(0, b);
    }
    // Plain pointers for the loops: a thread-local object is reached through a call each time.
    const std::int8_t* const inputData = inputs.data();
    const std::int32_t* const offsetData = offsets.data();
    const float* const inputScales = q.scales.data();
    const __m512i table = _mm512_broadcast_i32x4(_mm256_castsi256_si128(Nf4ByteTable()));
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i halves = _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1);
    // Group g of a row into a sum; `alone` for a last NF4 block without a partner.
    const auto group = [&](const std::uint8_t* row, const float* rowScales, int g, bool alone) {
        const std::uint8_t* at = row + static_cast<std::size_t>(g) * 64;
        // A block alone has 32 bytes: the rest of the register stays zero.
        const __m512i bytes = alone ? _mm512_maskz_loadu_epi8(0xffffffffull, at) : _mm512_loadu_si512(at);
        const std::int8_t* x = inputData + static_cast<std::size_t>(g) * kInputBytes;
        __m512i acc = _mm512_loadu_si512(offsetData + static_cast<std::size_t>(g) * 16);
        __m512 scale;
        if constexpr (kNf4) {
            const __m512i low = _mm512_shuffle_epi8(table, _mm512_and_si512(bytes, nibble));
            const __m512i high =
                _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(bytes, 4), nibble));
            acc = _mm512_dpbusd_epi32(acc, low, _mm512_loadu_si512(x));
            acc = _mm512_dpbusd_epi32(acc, high, _mm512_loadu_si512(x + 64));
            if (alone) {
                scale = _mm512_set1_ps(rowScales[2 * g] * inputScales[2 * g]);
            } else {
                const __m128 pair = _mm_mul_ps(
                    _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rowScales + 2 * g))),
                    _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(inputScales + 2 * g))));
                scale = _mm512_permutexvar_ps(halves, _mm512_castps128_ps512(pair));
            }
        } else {
            acc = _mm512_dpbusd_epi32(acc, _mm512_xor_si512(bytes, flip), _mm512_loadu_si512(x));
            scale = _mm512_set1_ps(rowScales[g] * inputScales[g]);
        }
        return _mm512_mul_ps(_mm512_cvtepi32_ps(acc), scale);
    };
    // Groups that are whole pairs (NF4) or blocks (Int8), two per step into two sums.
    const int whole = kNf4 && blocks % 2 != 0 ? groups - 1 : groups;
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r);
        const float* rowScales = w.scales + static_cast<std::size_t>(r) * blocks;
        const std::uint8_t* ahead = row + kPrefetchRows * rowBytes;
        __m512 total0 = _mm512_setzero_ps(), total1 = _mm512_setzero_ps();
        int g = 0;
        for (; g + 2 <= whole; g += 2) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + static_cast<std::size_t>(g) * 64),
                         _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(ahead + static_cast<std::size_t>(g) * 64 + 64),
                         _MM_HINT_T0);
            total0 = _mm512_add_ps(total0, group(row, rowScales, g, false));
            total1 = _mm512_add_ps(total1, group(row, rowScales, g + 1, false));
        }
        for (; g < groups; ++g) total0 = _mm512_add_ps(total0, group(row, rowScales, g, g >= whole));
        y[r] = HorizontalSum16(_mm512_add_ps(total0, total1));
    }
}

// Prompt chunks of a quantized matrix go through panels of 16 rows: a panel holds, for each
// block and each group of four columns, the 16 rows' four offset bytes side by side in one
// 512-bit register, so that VPDPBUSD with the four input bytes of a token broadcast to every
// lane adds four products to each of the 16 rows' sums at once. A block's integer sums then
// need one conversion and one multiply-add per token for all 16 rows (the lanes are the rows),
// instead of per row, and no horizontal sums are left at the end.
constexpr int kPanelRows = 16;
constexpr int kPanelBlocks = 16;  // 1,024 columns: a panel's tile is 16 KB, its inputs 1 KB a token

struct Panel {
    // [block][group of four columns][row][4 bytes]: one register per block and group.
    alignas(64) std::uint8_t bytes[kPanelBlocks][16][kPanelRows * 4];
    // [block][row]: the rows' scales of each block.
    alignas(64) float scales[kPanelBlocks][kPanelRows];
};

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

// Decodes blocks [b0, b0 + blocks) of rows [r0, r0 + count) into a panel; the rows past count
// are offset zeros (bytes of 128) with scales of zero.
template <WeightFormat F>
void DecodePanel(const Matrix& w, int r0, int count, int b0, int blocks, Panel& panel) {
    const std::size_t rowBytes =
        F == WeightFormat::Int8 ? static_cast<std::size_t>(w.cols) : static_cast<std::size_t>(w.cols) / 2;
    const int rowBlocks = w.cols / kQuantBlock;
    const __m256i table = Nf4ByteTable();
    for (int b = 0; b < blocks; ++b) {
        __m512i r[16];
        for (int k = 0; k < kPanelRows; ++k) {
            if (k >= count) {
                r[k] = _mm512_set1_epi8(static_cast<char>(0x80));
                panel.scales[b][k] = 0.0f;
                continue;
            }
            const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r0 + k);
            __m256i first, second;
            LoadBlock<F>(row, b0 + b, table, first, second);
            r[k] = _mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1);
            panel.scales[b][k] = w.scales[static_cast<std::size_t>(r0 + k) * rowBlocks + b0 + b];
        }
        Transpose16(r);
        for (int g = 0; g < 16; ++g) _mm512_store_si512(panel.bytes[b][g], r[g]);
    }
}

// A panel by kTokens tokens from token t0, over its first `blocks` blocks (from block b0 of the
// inputs); each token's 16 sums are added to its outputs y[t][r0 .. r0 + count).
template <int kTokens>
inline void PanelTokens(const Panel& panel, int blocks, int b0, const QuantizedInputs& q, int t0, float* y,
                        int ldy, int r0, int count, GroupPrefetcher& ahead) {
    __m512 total[kTokens];
#pragma GCC unroll 8
    for (int j = 0; j < kTokens; ++j) total[j] = _mm512_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
        const std::int32_t* x[kTokens];
        __m512i acc[kTokens];
#pragma GCC unroll 8
        for (int j = 0; j < kTokens; ++j) {
            x[j] = reinterpret_cast<const std::int32_t*>(q.Values(t0 + j, b0 + b));
            // Each sum starts from its token's offset for this block, in every lane.
            acc[j] = _mm512_set1_epi32(q.Offset(t0 + j, b0 + b));
        }
        ahead.Step();
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            const __m512i weights = _mm512_load_si512(panel.bytes[b][g]);
#pragma GCC unroll 8
            for (int j = 0; j < kTokens; ++j)
                acc[j] = _mm512_dpbusd_epi32(acc[j], weights, _mm512_set1_epi32(x[j][g]));
        }
        const __m512 rowScales = _mm512_load_ps(panel.scales[b]);
#pragma GCC unroll 8
        for (int j = 0; j < kTokens; ++j)
            total[j] =
                _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[j]),
                                _mm512_mul_ps(rowScales, _mm512_set1_ps(q.Scale(t0 + j, b0 + b))), total[j]);
    }
    const __mmask16 rows = static_cast<__mmask16>((1u << count) - 1);
#pragma GCC unroll 8
    for (int j = 0; j < kTokens; ++j) {
        float* out = y + static_cast<std::size_t>(t0 + j) * ldy + r0;
        _mm512_mask_storeu_ps(out, rows, _mm512_add_ps(_mm512_maskz_loadu_ps(rows, out), total[j]));
    }
}

// Several tokens (prompt chunks): the columns go in tiles of kPanelBlocks blocks; each panel of
// 16 rows of a tile is decoded once and serves every token of the chunk, eight at a time.
template <WeightFormat F>
void Chunk(const Matrix& w, int rowBegin, int rowEnd, const QuantizedInputs& q, int tokens, float* y,
           int ldy) {
    constexpr std::size_t kBlockBytes = F == WeightFormat::Int8 ? kQuantBlock : kQuantBlock / 2;
    const std::size_t rowBytes =
        F == WeightFormat::Int8 ? static_cast<std::size_t>(w.cols) : static_cast<std::size_t>(w.cols) / 2;
    const int blocks = q.blocks;
    static thread_local Panel panel;
    for (int t = 0; t < tokens; ++t)
        for (int r = rowBegin; r < rowEnd; ++r) y[static_cast<std::size_t>(t) * ldy + r] = 0.0f;
    for (int b0 = 0; b0 < blocks; b0 += kPanelBlocks) {
        const int tileBlocks = std::min(kPanelBlocks, blocks - b0);
        for (int r0 = rowBegin; r0 < rowEnd; r0 += kPanelRows) {
            const int count = std::min(kPanelRows, rowEnd - r0);
            DecodePanel<F>(w, r0, count, b0, tileBlocks, panel);
            // The next panel's scales for this tile: a line a row, fetched now.
            for (int k = 0; k < kPanelRows && r0 + kPanelRows + k < rowEnd; ++k)
                _mm_prefetch(reinterpret_cast<const char*>(
                                 w.scales + static_cast<std::size_t>(r0 + kPanelRows + k) * blocks + b0),
                             _MM_HINT_T0);
            GroupPrefetcher ahead;
            ahead.Start(w.data + rowBytes * static_cast<std::size_t>(r0 + kPanelRows) +
                            static_cast<std::size_t>(b0) * kBlockBytes,
                        rowBytes, std::max(0, std::min(kPanelRows, rowEnd - r0 - kPanelRows)),
                        static_cast<std::size_t>(tileBlocks) * kBlockBytes, tileBlocks * ((tokens + 7) / 8));
            int t = 0;
            for (; t + 8 <= tokens; t += 8)
                PanelTokens<8>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
            switch (tokens - t) {
                case 7:
                    PanelTokens<7>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
                    break;
                case 6:
                    PanelTokens<6>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
                    break;
                case 5:
                    PanelTokens<5>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
                    break;
                case 4:
                    PanelTokens<4>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
                    break;
                case 3:
                    PanelTokens<3>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
                    break;
                case 2:
                    PanelTokens<2>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
                    break;
                case 1:
                    PanelTokens<1>(panel, tileBlocks, b0, q, t, y, ldy, r0, count, ahead);
                    break;
                default:
                    break;
            }
        }
    }
}

// Unquantized matrices in prompt chunks, with 16-wide vectors: four rows of a column tile are
// decoded to f32 once, and every weight register serves up to six tokens (24 sums).
constexpr int kFloatTile = 2048;

template <int kTokens>
inline void FloatTile(const float (*decoded)[kFloatTile], int vectorWidth, int width, const float* x, int ldx,
                      int c0, int t, float* y, int ldy, int r0, int count, GroupPrefetcher& ahead) {
    const float* xs[kTokens];
    for (int j = 0; j < kTokens; ++j) xs[j] = x + static_cast<std::size_t>(t + j) * ldx + c0;
    __m512 sums[4][kTokens];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
#pragma GCC unroll 6
        for (int j = 0; j < kTokens; ++j) sums[k][j] = _mm512_setzero_ps();
    for (int c = 0; c < vectorWidth; c += 16) {
        ahead.Step();
        __m512 weights[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) weights[k] = _mm512_load_ps(decoded[k] + c);
#pragma GCC unroll 6
        for (int j = 0; j < kTokens; ++j) {
            const __m512 v = _mm512_loadu_ps(xs[j] + c);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) sums[k][j] = _mm512_fmadd_ps(weights[k], v, sums[k][j]);
        }
    }
    for (int k = 0; k < count; ++k) {
        for (int j = 0; j < kTokens; ++j) {
            float sum = HorizontalSum(
                _mm256_add_ps(_mm512_castps512_ps256(sums[k][j]), _mm512_extractf32x8_ps(sums[k][j], 1)));
            for (int c = vectorWidth; c < width; ++c) sum += decoded[k][c] * xs[j][c];
            y[static_cast<std::size_t>(t + j) * ldy + r0 + k] += sum;
        }
    }
}

// Sixteen weights of an unquantized row from column c, as f32.
inline __m512 Load16(const std::uint8_t* row, WeightFormat format, int c) {
    switch (format) {
        case WeightFormat::F16:
            return _mm512_cvtph_ps(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + static_cast<std::size_t>(c) * 2)));
        case WeightFormat::BF16:
            return _mm512_castsi512_ps(_mm512_slli_epi32(
                _mm512_cvtepu16_epi32(_mm256_loadu_si256(
                    reinterpret_cast<const __m256i*>(row + static_cast<std::size_t>(c) * 2))),
                16));
        default:
            return _mm512_loadu_ps(reinterpret_cast<const float*>(row + static_cast<std::size_t>(c) * 4));
    }
}

void FloatChunk(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                int ldy) {
    const int cols = w.cols;
    const std::size_t rowBytes = static_cast<std::size_t>(cols) * (w.format == WeightFormat::F32 ? 4 : 2);
    alignas(64) static thread_local float decoded[4][kFloatTile];
    for (int t = 0; t < tokens; ++t)
        for (int r = rowBegin; r < rowEnd; ++r) y[static_cast<std::size_t>(t) * ldy + r] = 0.0f;
    for (int c0 = 0; c0 < cols; c0 += kFloatTile) {
        const int width = std::min(kFloatTile, cols - c0);
        const int vectorWidth = width / 16 * 16;
        const std::size_t tileBytes =
            rowBytes * static_cast<std::size_t>(width) / static_cast<std::size_t>(cols);
        const std::size_t tileOffset =
            rowBytes * static_cast<std::size_t>(c0) / static_cast<std::size_t>(cols);
        for (int r0 = rowBegin; r0 < rowEnd; r0 += 4) {
            const int count = std::min(4, rowEnd - r0);
            for (int k = 0; k < 4; ++k) {
                if (k >= count) {
                    std::fill(decoded[k], decoded[k] + kFloatTile, 0.0f);
                    continue;
                }
                const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r0 + k);
                for (int c = 0; c < vectorWidth; c += 16)
                    _mm512_store_ps(decoded[k] + c, Load16(row, w.format, c0 + c));
                if (vectorWidth < width)
                    DecodeRow(w, r0 + k, c0 + vectorWidth, width - vectorWidth, decoded[k] + vectorWidth);
            }
            GroupPrefetcher ahead;
            ahead.Start(w.data + rowBytes * static_cast<std::size_t>(r0 + 4) + tileOffset, rowBytes,
                        std::max(0, std::min(4, rowEnd - r0 - 4)), tileBytes,
                        vectorWidth / 16 * ((tokens + 5) / 6));
            int t = 0;
            for (; t + 6 <= tokens; t += 6)
                FloatTile<6>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count, ahead);
            switch (tokens - t) {
                case 5:
                    FloatTile<5>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count, ahead);
                    break;
                case 4:
                    FloatTile<4>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count, ahead);
                    break;
                case 3:
                    FloatTile<3>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count, ahead);
                    break;
                case 2:
                    FloatTile<2>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count, ahead);
                    break;
                case 1:
                    FloatTile<1>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count, ahead);
                    break;
                default:
                    break;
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
    if (tokens > 1 &&
        (w.format == WeightFormat::F32 || w.format == WeightFormat::F16 || w.format == WeightFormat::BF16))
        return FloatChunk(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    Avx2Rows(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
}

}  // namespace engine
