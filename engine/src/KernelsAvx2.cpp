// The AVX2/FMA/F16C kernels. This file alone is compiled with those instruction sets enabled;
// it is only called after Avx2Available() said the CPU has them.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "Kernels.h"
#include "SimdHelpers.h"

namespace engine {

namespace {

// Eight quantized weights of a row from column c as their levels, before the block's scale.
template <WeightFormat F>
inline __m256 Load8Levels(const std::uint8_t* row, int c) {
    // Exactly eight signed bytes are copied through a 64-bit integer, so the read ends with column
    // c + 7 even at the end of a row. They are then sign-extended to 32 bits, so byte 0xff becomes
    // -1.0.
    if constexpr (F == WeightFormat::Int8) {
        std::int64_t bytes;
        std::memcpy(&bytes, row + c, 8);
        return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bytes)));
    } else {
        // Two columns share a byte with the even column in the low nibble, so c has to be even.
        // For c = 8 this reads bytes 4 to 7, and the shift of 12 brings column 11 to the bottom of
        // its own 32-bit lane.
        std::uint32_t nibbles;
        std::memcpy(&nibbles, row + c / 2, 4);
        const __m256i index =
            _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(nibbles)),
                                               _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28)),
                             _mm256_set1_epi32(0x0f));
        // The permute looks only at the low three bits of each index, so the 16 levels are looked
        // up in two halves and the right half is chosen afterwards. Index 11 fetches entry 3 of
        // both halves, and because 11 > 7 the blend keeps the upper one, which is level 11.
        const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(kNf4Levels), index);
        const __m256 high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(kNf4Levels + 8), index);
        const __m256 upper = _mm256_castsi256_ps(_mm256_cmpgt_epi32(index, _mm256_set1_epi32(7)));
        return _mm256_blendv_ps(low, high, upper);
    }
}

// Eight weights of a row from column c (c a multiple of 8) as f32.
template <WeightFormat F>
inline __m256 Load8(const std::uint8_t* row, const float* scales, int c) {
    // The loads are unaligned because a row may start at any address. Each branch reads eight
    // whole elements, so the caller must have eight columns left from c.
    if constexpr (F == WeightFormat::F32) {
        return _mm256_loadu_ps(reinterpret_cast<const float*>(row + static_cast<std::size_t>(c) * 4));
    } else if constexpr (F == WeightFormat::F16) {
        return _mm256_cvtph_ps(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<std::size_t>(c) * 2)));
    } else if constexpr (F == WeightFormat::BF16) {
        const __m128i bits =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + static_cast<std::size_t>(c) * 2));
        // Widening to 32 bits and shifting by 16 puts the stored bits into the upper half of each
        // f32 and zeros below them: 0x3f80 becomes 0x3f800000, which is 1.0.
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
    } else {
        // The scales pointer is the row's own, so it is indexed by the block within the row. With
        // c a multiple of 8, all eight columns lie in one block of 64 and share one scale; c = 72
        // uses scales[1].
        return _mm256_mul_ps(Load8Levels<F>(row, c), _mm256_set1_ps(scales[c / kQuantBlock]));
    }
}

// Declared ahead because Rows hands its multi-token calls to it.
template <WeightFormat F>
void RowsChunk(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
               int ldy);

// One NF4 row times x, a block of 64 weights (32 bytes) per step: the nibbles are spread to one
// byte each, both bytes of each level's F16 bits are looked up with byte shuffles, and the F16
// values are widened in eights. Within each 128-bit half the unpacks keep element order, so
// the first unpack of the nibbles holds elements 0-15 (low half) and 32-47 (high half) of the
// block, the second 16-31 and 48-63.
float Nf4RowDot(const std::uint8_t* row, const float* scales, int blocks, const float* x) {
    // A byte shuffle returns one byte per index, so each level's 16 bits are split into two
    // 16-entry tables. Both tables are then copied into both 128-bit halves, since the shuffle
    // looks up only within its own half.
    alignas(16) std::uint8_t lowBytes[16], highBytes[16];
    for (int i = 0; i < 16; ++i) {
        lowBytes[i] = static_cast<std::uint8_t>(kNf4HalfBits[i] & 0xff);
        highBytes[i] = static_cast<std::uint8_t>(kNf4HalfBits[i] >> 8);
    }
    const __m256i lowTable =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(lowBytes)));
    const __m256i highTable =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(highBytes)));
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256 total = _mm256_setzero_ps();
    for (int b = 0; b < blocks; ++b) {
        const __m256i packed =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + b * (kQuantBlock / 2)));
        const __m256i low = _mm256_and_si256(packed, nibble);
        // There is no per-byte shift, so 16-bit words are shifted and the mask removes the bits
        // that came in from the neighbouring byte. Bytes 0x21 0x43 form the word 0x4321, which
        // shifts to 0x0432 and masks to bytes 2 and 4, the two high nibbles.
        const __m256i high = _mm256_and_si256(_mm256_srli_epi16(packed, 4), nibble);
        const float* xb = x + b * kQuantBlock;
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int part = 0; part < 2; ++part) {
            const __m256i index =
                part == 0 ? _mm256_unpacklo_epi8(low, high) : _mm256_unpackhi_epi8(low, high);
            const __m256i lo = _mm256_shuffle_epi8(lowTable, index);
            const __m256i hi = _mm256_shuffle_epi8(highTable, index);
            // The low byte goes first in each pair because the 16-bit values are read as
            // little-endian; swapping lo and hi would exchange the halves of every F16 value.
            const __m256i first = _mm256_unpacklo_epi8(lo, hi);   // elements +0..7 | +32..39
            const __m256i second = _mm256_unpackhi_epi8(lo, hi);  // elements +8..15 | +40..47
            // The second part is the same pattern 16 elements further on, so its four loads from x
            // cover elements 16 to 31 and 48 to 63 of the block.
            const int base = part * 16;
            a0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_castsi256_si128(first)), _mm256_loadu_ps(xb + base),
                                 a0);
            a1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_castsi256_si128(second)),
                                 _mm256_loadu_ps(xb + base + 8), a1);
            a0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_extracti128_si256(first, 1)),
                                 _mm256_loadu_ps(xb + base + 32), a0);
            a1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm256_extracti128_si256(second, 1)),
                                 _mm256_loadu_ps(xb + base + 40), a1);
        }
        // The levels are summed unscaled and the block's scale is applied once, instead of to each
        // of the 64 weights. Splitting the sum over a0 and a1 keeps two independent chains of
        // additions, so one need not wait for the other.
        total = _mm256_fmadd_ps(_mm256_add_ps(a0, a1), _mm256_set1_ps(scales[b]), total);
    }
    return HorizontalSum(total);
}

// One token (generation): each row is read once and its weights go straight into the sums.
template <WeightFormat F>
void Rows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y, int ldy) {
    // Everything below computes exactly one token, the one at x, and writes y[r] directly. That is
    // why the strides are not needed there, and why callers must pass at least one token.
    if (tokens > 1) return RowsChunk<F>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    (void)ldx;
    (void)ldy;
    const int cols = w.cols;
    // Columns that fit in whole vectors of eight; for 100 columns this is 96, leaving four for the
    // scalar tail.
    const int vectorCols = cols / 8 * 8;
    // Bytes from one row to the next, with no padding between rows. An NF4 weight takes half a
    // byte, so 4096 columns take 2048 bytes.
    const std::size_t rowBytes = (F == WeightFormat::F32)    ? static_cast<std::size_t>(cols) * 4
                                 : (F == WeightFormat::Int8) ? static_cast<std::size_t>(cols)
                                 : (F == WeightFormat::NF4)  ? static_cast<std::size_t>(cols) / 2
                                                             : static_cast<std::size_t>(cols) * 2;
    const int blocksPerRow = cols / kQuantBlock;
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r);
        // Unquantized matrices may have no scales, and their branch of Load8 never reads the
        // pointer. Quantized ones keep blocksPerRow scales for each row, one row after another.
        const float* scales =
            w.scales != nullptr ? w.scales + static_cast<std::size_t>(r) * blocksPerRow : nullptr;
        if constexpr (F == WeightFormat::NF4) {
            y[r] = Nf4RowDot(row, scales, blocksPerRow, x);
        } else if constexpr (F == WeightFormat::Int8) {
            // Quantized rows (widths are whole blocks): each block's sum is scaled once.
            __m256 total = _mm256_setzero_ps();
            // The 64 products of a block are spread over four accumulators, two steps each, so
            // that the additions do not form one long dependent chain. Columns past the last whole
            // block would not be visited here.
            for (int b = 0; b < blocksPerRow; ++b) {
                const int c = b * kQuantBlock;
                __m256 a0 = _mm256_mul_ps(Load8Levels<F>(row, c), _mm256_loadu_ps(x + c));
                __m256 a1 = _mm256_mul_ps(Load8Levels<F>(row, c + 8), _mm256_loadu_ps(x + c + 8));
                __m256 a2 = _mm256_mul_ps(Load8Levels<F>(row, c + 16), _mm256_loadu_ps(x + c + 16));
                __m256 a3 = _mm256_mul_ps(Load8Levels<F>(row, c + 24), _mm256_loadu_ps(x + c + 24));
                a0 = _mm256_fmadd_ps(Load8Levels<F>(row, c + 32), _mm256_loadu_ps(x + c + 32), a0);
                a1 = _mm256_fmadd_ps(Load8Levels<F>(row, c + 40), _mm256_loadu_ps(x + c + 40), a1);
                a2 = _mm256_fmadd_ps(Load8Levels<F>(row, c + 48), _mm256_loadu_ps(x + c + 48), a2);
                a3 = _mm256_fmadd_ps(Load8Levels<F>(row, c + 56), _mm256_loadu_ps(x + c + 56), a3);
                const __m256 block = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
                total = _mm256_fmadd_ps(block, _mm256_set1_ps(scales[b]), total);
            }
            y[r] = HorizontalSum(total);
        } else {
            // Four accumulators let multiply-adds overlap while earlier ones are still finishing.
            // They are combined only at the end, so rounding can differ slightly from a plain
            // left-to-right sum.
            __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
            __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
            int c = 0;
            for (; c + 32 <= vectorCols; c += 32) {
                acc0 = _mm256_fmadd_ps(Load8<F>(row, scales, c), _mm256_loadu_ps(x + c), acc0);
                acc1 = _mm256_fmadd_ps(Load8<F>(row, scales, c + 8), _mm256_loadu_ps(x + c + 8), acc1);
                acc2 = _mm256_fmadd_ps(Load8<F>(row, scales, c + 16), _mm256_loadu_ps(x + c + 16), acc2);
                acc3 = _mm256_fmadd_ps(Load8<F>(row, scales, c + 24), _mm256_loadu_ps(x + c + 24), acc3);
            }
            // Whole eights left after the steps of 32 all go into acc0. For 120 columns the loop
            // above stops at 96, and this one handles 96, 104 and 112.
            for (; c < vectorCols; c += 8)
                acc0 = _mm256_fmadd_ps(Load8<F>(row, scales, c), _mm256_loadu_ps(x + c), acc0);
            float sum = HorizontalSum(_mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3)));
            // At most seven columns remain, so eight floats of buffer are enough. Decoding just
            // those columns avoids a full vector load that would run past the end of the row.
            if (c < cols) {
                float tail[8];
                DecodeRow(w, r, c, cols - c, tail);
                for (int i = 0; i < cols - c; ++i) sum += tail[i] * x[c + i];
            }
            y[r] = sum;
        }
    }
}

// Columns per tile. It must stay a multiple of kQuantBlock so that each tile starts on a block
// boundary, and a multiple of 8 so that every row of the decoded buffer stays aligned to 32 bytes.
constexpr int kChunkTile = 2048;

// Four decoded rows of a column tile by kTokens tokens from token t: every weight register
// serves kTokens tokens, so 4 x kTokens sums grow in registers; each is added to its output.
template <int kTokens>
inline void TileTokens(const float (*decoded)[kChunkTile], int vectorWidth, int width, const float* x,
                       int ldx, int c0, int t, float* y, int ldy, int r0, int count) {
    // Each token's pointer is moved to the tile's first column, so the same c indexes both the
    // decoded weights and the inputs.
    const float* xs[kTokens];
    for (int j = 0; j < kTokens; ++j) xs[j] = x + static_cast<std::size_t>(t + j) * ldx + c0;
    __m256 sums[4][kTokens];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k)
#pragma GCC unroll 3
        for (int j = 0; j < kTokens; ++j) sums[k][j] = _mm256_setzero_ps();
    for (int c = 0; c < vectorWidth; c += 8) {
        __m256 weights[4];
#pragma GCC unroll 4
        // These are aligned loads, which fault on a misaligned address. They rely on the buffer's
        // alignas(32) and on c advancing by eight floats, or 32 bytes.
        for (int k = 0; k < 4; ++k) weights[k] = _mm256_load_ps(decoded[k] + c);
#pragma GCC unroll 3
        for (int j = 0; j < kTokens; ++j) {
            const __m256 v = _mm256_loadu_ps(xs[j] + c);
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) sums[k][j] = _mm256_fmadd_ps(weights[k], v, sums[k][j]);
        }
    }
    // All four rows were multiplied, but only the first count exist in the range; storing the
    // others would write past rowEnd. The sums are added to y because each tile contributes only
    // its own columns, so y must have been cleared before the first tile.
    for (int k = 0; k < count; ++k) {
        for (int j = 0; j < kTokens; ++j) {
            float sum = HorizontalSum(sums[k][j]);
            // Only the last tile of a row can have a width that is not a multiple of 8. Its
            // remaining columns were decoded into the same buffer and are added one at a time.
            for (int c = vectorWidth; c < width; ++c) sum += decoded[k][c] * xs[j][c];
            y[static_cast<std::size_t>(t + j) * ldy + r0 + k] += sum;
        }
    }
}

// Several tokens (prompt chunks). The columns go in tiles small enough that the chunk's inputs
// for one tile stay in the second-level cache while every row of the range passes over them, and
// long enough that each row is read in long runs (a whole row of a D-wide matrix);
// four rows at a time are decoded into a small buffer and each serves three tokens per step, so
// twelve sums grow in registers (two tokens left over go together, eight sums).
template <WeightFormat F>
void RowsChunk(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
               int ldy) {
    constexpr int kTile = kChunkTile;
    const int cols = w.cols;
    const std::size_t rowBytes = (F == WeightFormat::F32)    ? static_cast<std::size_t>(cols) * 4
                                 : (F == WeightFormat::Int8) ? static_cast<std::size_t>(cols)
                                 : (F == WeightFormat::NF4)  ? static_cast<std::size_t>(cols) / 2
                                                             : static_cast<std::size_t>(cols) * 2;
    const int blocksPerRow = cols / kQuantBlock;
    alignas(32) float decoded[4][kTile];
    // TileTokens accumulates into y, so the outputs start at zero. Only the rows of this range are
    // touched, so calls on separate row ranges do not write each other's results.
    for (int t = 0; t < tokens; ++t) {
        for (int r = rowBegin; r < rowEnd; ++r) y[static_cast<std::size_t>(t) * ldy + r] = 0.0f;
    }
    for (int c0 = 0; c0 < cols; c0 += kTile) {
        const int width = std::min(kTile, cols - c0);
        const int vectorWidth = width / 8 * 8;
        // The tile's share of a row in bytes, computed from rowBytes so that one formula serves
        // every format. An NF4 row of 4096 columns has 2048 bytes, so the tile at column 2048 is
        // 1024 bytes long and starts at byte 1024.
        const std::size_t tileBytes =
            rowBytes * static_cast<std::size_t>(width) / static_cast<std::size_t>(cols);
        const std::size_t tileOffset =
            rowBytes * static_cast<std::size_t>(c0) / static_cast<std::size_t>(cols);
        for (int r0 = rowBegin; r0 < rowEnd; r0 += 4) {
            const int count = std::min(4, rowEnd - r0);
            // The next four rows' pieces of this tile are fetched while these four are used: the
            // jumps from row to row are too far for the processor to foresee.
            for (int k = 0; k < 4 && r0 + 4 + k < rowEnd; ++k) {
                // The loop condition keeps this to rows inside the range. An Int8 tile of 2048
                // columns is fetched as 32 steps of 64 bytes per row.
                const std::uint8_t* next =
                    w.data + rowBytes * static_cast<std::size_t>(r0 + 4 + k) + tileOffset;
                for (std::size_t at = 0; at < tileBytes; at += 64)
                    _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T0);
            }
            for (int k = 0; k < 4; ++k) {
                // At the end of the range fewer than four rows may be left. The missing ones are
                // filled with zeros because TileTokens reads four rows regardless; without the
                // fill it would compute on stale or uninitialized values.
                if (k >= count) {
                    std::fill(decoded[k], decoded[k] + kTile, 0.0f);
                    continue;
                }
                const int r = r0 + k;
                const std::uint8_t* row = w.data + rowBytes * static_cast<std::size_t>(r);
                const float* scales =
                    w.scales != nullptr ? w.scales + static_cast<std::size_t>(r) * blocksPerRow : nullptr;
                // The column passed is counted from the start of the row, not of the tile, because
                // Load8 derives both the weight's address and its scale from it. In the tile at
                // 2048, c = 64 gives column 2112 and scale 33.
                for (int c = 0; c < vectorWidth; c += 8)
                    _mm256_store_ps(decoded[k] + c, Load8<F>(row, scales, c0 + c));
                if (vectorWidth < width)
                    DecodeRow(w, r, c0 + vectorWidth, width - vectorWidth, decoded[k] + vectorWidth);
            }
            // Tokens go in threes, then a pair, then a single one: 8 tokens run as 3 + 3 + 2 and 7
            // as 3 + 3 + 1. After the pair nothing is left, so the last loop runs at most once.
            int t = 0;
            for (; t + 3 <= tokens; t += 3)
                TileTokens<3>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count);
            if (t + 2 == tokens) {
                TileTokens<2>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count);
                t += 2;
            }
            for (; t < tokens; ++t)
                TileTokens<1>(decoded, vectorWidth, width, x, ldx, c0, t, y, ldy, r0, count);
        }
    }
}

}  // namespace

// The source must be F32, F16 or BF16 with a width of whole blocks, since only whole blocks are
// converted. Each row has its own place in q's buffers, which are never resized here, so separate
// row ranges can be converted at the same time.
void Avx2QuantizeRows(const Matrix& source, Matrix& q, int rowBegin, int rowEnd) {
    const int blocks = source.cols / kQuantBlock;
    const std::size_t rowBytes =
        static_cast<std::size_t>(source.cols) * (source.format == WeightFormat::F32 ? 4 : 2);
    __m256 midpoints[15];
    for (int i = 0; i < 15; ++i) midpoints[i] = _mm256_set1_ps(Nf4Midpoint(i));
    // Negative zero has only the sign bit set, so the and-not with it below clears the sign and
    // yields the absolute value.
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    for (int r = rowBegin; r < rowEnd; ++r) {
        const std::uint8_t* row = source.data + rowBytes * static_cast<std::size_t>(r);
        for (int b = 0; b < blocks; ++b) {
            __m256 values[kQuantBlock / 8];
            __m256 absMax = _mm256_setzero_ps();
            for (int i = 0; i < kQuantBlock / 8; ++i) {
                const int c = b * kQuantBlock + i * 8;
                // Any format other than F32 and F16 is read as BF16, so a quantized source must
                // not be passed. No scales are given because these formats do not use them.
                switch (source.format) {
                    case WeightFormat::F32:
                        values[i] = Load8<WeightFormat::F32>(row, nullptr, c);
                        break;
                    case WeightFormat::F16:
                        values[i] = Load8<WeightFormat::F16>(row, nullptr, c);
                        break;
                    default:
                        values[i] = Load8<WeightFormat::BF16>(row, nullptr, c);
                        break;
                }
                absMax = _mm256_max_ps(absMax, _mm256_andnot_ps(signBit, values[i]));
            }
            // The eight maxima are folded in half three times, to four, two and one, which gives
            // the largest magnitude among the block's 64 weights.
            __m128 m = _mm_max_ps(_mm256_castps256_ps128(absMax), _mm256_extractf128_ps(absMax, 1));
            m = _mm_max_ps(m, _mm_movehl_ps(m, m));
            m = _mm_max_ss(m, _mm_shuffle_ps(m, m, 1));
            const float max = _mm_cvtss_f32(m);
            // Blocks are numbered through the whole matrix, and the number locates both the scale
            // and the bytes. With 4 blocks per row, row 2 and b = 1 give block 9, at byte 576 for
            // Int8 or 288 for NF4.
            const std::size_t block = static_cast<std::size_t>(r) * blocks + static_cast<std::size_t>(b);
            std::uint8_t* out =
                q.ownedData.data() +
                (q.format == WeightFormat::Int8 ? block * kQuantBlock : block * kQuantBlock / 2);
            if (q.format == WeightFormat::Int8) {
                // The largest magnitude maps to level 127. With a maximum of 2.54 the scale is
                // 0.02, so 1.0 is stored as 50. A block of zeros gets scale 0, and the inverse is
                // then set to 0 to avoid a division by zero, leaving all its levels 0.
                const float scale = max / 127.0f;
                q.ownedScales[block] = scale;
                const __m256 inverse = _mm256_set1_ps(scale > 0 ? 1.0f / scale : 0.0f);
                const __m256 limit = _mm256_set1_ps(127.0f);
                for (int i = 0; i < kQuantBlock / 8; i += 2) {
                    // Rounded to the nearest, ties to even (the default rounding mode).
                    const auto level = [&](__m256 v) {
                        const __m256 x = _mm256_mul_ps(v, inverse);
                        // Clamping after rounding keeps levels within -127 to 127 even if the
                        // multiplication by the inverse lands slightly high. The range is
                        // symmetric and -128 is not produced.
                        return _mm256_cvtps_epi32(_mm256_max_ps(
                            _mm256_min_ps(_mm256_round_ps(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                                          limit),
                            _mm256_sub_ps(_mm256_setzero_ps(), limit)));
                    };
                    // The pack leaves elements in the order 0-3, 8-11, 4-7, 12-15, and the permute
                    // swaps the middle two quarters. Packing saturates, but the levels already fit
                    // in a signed byte, so no value changes.
                    const __m256i words = _mm256_packs_epi32(level(values[i]), level(values[i + 1]));
                    // packs works per 128-bit half: restore element order before narrowing again.
                    const __m256i ordered = _mm256_permute4x64_epi64(words, 0xd8);
                    const __m128i bytes = _mm_packs_epi16(_mm256_castsi256_si128(ordered),
                                                          _mm256_extracti128_si256(ordered, 1));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 8), bytes);
                }
            } else {
                // For NF4 the scale is the maximum itself, so dividing by it brings the weights to
                // about -1 to 1, the range in which the midpoints are compared. A zero block again
                // uses inverse 0, so every weight is compared as 0.
                q.ownedScales[block] = max;
                const __m256 inverse = _mm256_set1_ps(max > 0 ? 1.0f / max : 0.0f);
                alignas(32) std::int32_t levels[kQuantBlock];
                for (int i = 0; i < kQuantBlock / 8; ++i) {
                    const __m256 v = _mm256_mul_ps(values[i], inverse);
                    // The level is the number of midpoints below the value (compares give -1).
                    __m256i level = _mm256_setzero_si256();
                    // The comparison is strict, so a value exactly on a midpoint takes the lower
                    // level. With 15 midpoints the count is 0 to 15 and fits a nibble; a value
                    // above exactly nine of them gets level 9.
                    for (const __m256& midpoint : midpoints)
                        level = _mm256_sub_epi32(level,
                                                 _mm256_castps_si256(_mm256_cmp_ps(v, midpoint, _CMP_GT_OQ)));
                    _mm256_store_si256(reinterpret_cast<__m256i*>(levels + i * 8), level);
                }
                // The even column goes into the low nibble, the order that Load8Levels and
                // Nf4RowDot expect. Levels 3 and 10 are stored as 0xa3.
                for (int i = 0; i < kQuantBlock; i += 2)
                    out[i / 2] = static_cast<std::uint8_t>(levels[i] | (levels[i + 1] << 4));
            }
        }
    }
}

namespace {

// Values [j0, j0 + 8 * kVectors) of one token of the RWKV-6 recurrence: their sums stay in
// registers while the state rows pass.
template <int kVectors>
inline void Wkv6Slice(float* state, const float* r, const float* k, const float* v, const float* w, int S,
                      float bonus, int j0, float* y) {
    // The term r_i u_i k_i v_j is v_j times a sum that does not depend on j. That sum arrives as
    // bonus, so each output starts at bonus * v_j and the loop over the rows adds only the state
    // part.
    __m256 out[kVectors], values[kVectors];
#pragma GCC unroll 8
    for (int q = 0; q < kVectors; ++q) {
        values[q] = _mm256_loadu_ps(v + j0 + q * 8);
        out[q] = _mm256_mul_ps(_mm256_set1_ps(bonus), values[q]);
    }
    for (int i = 0; i < S; ++i) {
        float* row = state + static_cast<std::size_t>(i) * S + j0;
        const __m256 ri = _mm256_set1_ps(r[i]), ki = _mm256_set1_ps(k[i]), wi = _mm256_set1_ps(w[i]);
#pragma GCC unroll 8
        for (int q = 0; q < kVectors; ++q) {
            // The old cell is kept in a register for both uses: the output must see the state from
            // before this token, while the store replaces it with the decayed state plus k_i v_j.
            // Reading the cell again after the store would change the result.
            const __m256 cell = _mm256_loadu_ps(row + q * 8);
            out[q] = _mm256_fmadd_ps(ri, cell, out[q]);
            _mm256_storeu_ps(row + q * 8, _mm256_fmadd_ps(wi, cell, _mm256_mul_ps(ki, values[q])));
        }
    }
#pragma GCC unroll 8
    for (int q = 0; q < kVectors; ++q) _mm256_storeu_ps(y + j0 + q * 8, out[q]);
}

// Rows [r0, r0 + 16) of a matrix kept by columns for kTokens tokens from t: each column times
// each token's input, added to 16 rows in two registers.
template <WeightFormat F, int kTokens>
inline void ColumnsTile(const Matrix& w, const float* x, int ldx, int t, float* y, int ldy, int r0) {
    __m256 sums[kTokens][2];
    for (int j = 0; j < kTokens; ++j) sums[j][0] = sums[j][1] = _mm256_setzero_ps();
    constexpr std::size_t kElement = F == WeightFormat::F32 ? 4 : 2;
    // Columns lie one after another, each w.rows elements long. The pointer starts at row r0 of
    // the first column and advances a whole column per step, which is 2048 bytes for 1024 rows of
    // F16.
    const std::uint8_t* column = w.data + static_cast<std::size_t>(r0) * kElement;
    const std::size_t columnBytes = static_cast<std::size_t>(w.rows) * kElement;
    for (int c = 0; c < w.cols; ++c, column += columnBytes) {
        // Load8 is used here along a column, so its last argument counts rows from r0. The two
        // loads cover 16 rows, and all of them must exist.
        const __m256 low = Load8<F>(column, nullptr, 0), high = Load8<F>(column, nullptr, 8);
        for (int j = 0; j < kTokens; ++j) {
            const __m256 in = _mm256_broadcast_ss(x + static_cast<std::size_t>(t + j) * ldx + c);
            sums[j][0] = _mm256_fmadd_ps(low, in, sums[j][0]);
            sums[j][1] = _mm256_fmadd_ps(high, in, sums[j][1]);
        }
    }
    // The sums already cover every column, so they overwrite y and it need not be cleared first,
    // unlike in the tiled row kernel.
    for (int j = 0; j < kTokens; ++j) {
        float* out = y + static_cast<std::size_t>(t + j) * ldy + r0;
        _mm256_storeu_ps(out, sums[j][0]);
        _mm256_storeu_ps(out + 8, sums[j][1]);
    }
}

template <WeightFormat F>
void Avx2ColumnsOf(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                   int ldy) {
    // Only full groups of 16 rows go through the tiles. A range of 0 to 40 uses tiles at 0 and 16,
    // and rows 32 to 39 go to the portable kernel.
    int r0 = rowBegin;
    for (; r0 + 16 <= rowEnd; r0 += 16) {
        int t = 0;
        for (; t + 4 <= tokens; t += 4) ColumnsTile<F, 4>(w, x, ldx, t, y, ldy, r0);
        // The token count is a template argument, so the one to three tokens left over need a case
        // each. Seven tokens run as 4 + 3, and a multiple of four reaches the default with nothing
        // to do.
        switch (tokens - t) {
            case 3:
                ColumnsTile<F, 3>(w, x, ldx, t, y, ldy, r0);
                break;
            case 2:
                ColumnsTile<F, 2>(w, x, ldx, t, y, ldy, r0);
                break;
            case 1:
                ColumnsTile<F, 1>(w, x, ldx, t, y, ldy, r0);
                break;
            default:
                break;
        }
    }
    // Rows left over at the end of the range.
    if (r0 < rowEnd) PortableColumns(w, r0, rowEnd, x, tokens, ldx, y, ldy);
}

}  // namespace

// The format becomes a compile-time constant through the type of the lambda's argument, so the
// inner loops carry no format test. The matrix must be unquantized and kept by columns, since any
// format other than F16 and BF16 is read as F32.
void Avx2Columns(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                 int ldy) {
    WithFloatFormat(w.format, [&](auto format) {
        Avx2ColumnsOf<decltype(format)::value>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    });
}

// The bonus is summed once over all keys and then shared by every slice. A slice walks all S state
// rows but touches only its own values j, so slices are independent, and each must run exactly
// once because it updates the state in place.
void Avx2Wkv6(float* state, const float* r, const float* k, const float* v, const float* w, const float* u,
              int S, float* y) {
    const int vectorS = S / 8 * 8;
    __m256 bonus8 = _mm256_setzero_ps();
    for (int i = 0; i < vectorS; i += 8)
        bonus8 = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_loadu_ps(r + i), _mm256_loadu_ps(u + i)),
                                 _mm256_loadu_ps(k + i), bonus8);
    float bonus = HorizontalSum(bonus8);
    for (int i = vectorS; i < S; ++i) bonus += r[i] * u[i] * k[i];
    int j0 = 0;
    // Wide slices come first because each slice is another pass over the state rows. S = 88 is
    // covered by one slice of 64, one of 16 and one of 8.
    for (; j0 + 64 <= vectorS; j0 += 64) Wkv6Slice<8>(state, r, k, v, w, S, bonus, j0, y);
    for (; j0 + 16 <= vectorS; j0 += 16) Wkv6Slice<2>(state, r, k, v, w, S, bonus, j0, y);
    for (; j0 < vectorS; j0 += 8) Wkv6Slice<1>(state, r, k, v, w, S, bonus, j0, y);
    // Values past the last whole eight.
    for (int j = vectorS; j < S; ++j) {
        // The same order as in the slices: the old cell is added to the sum before it is
        // overwritten.
        float sum = bonus * v[j];
        for (int i = 0; i < S; ++i) {
            float& cell = state[static_cast<std::size_t>(i) * S + j];
            sum += r[i] * cell;
            cell = w[i] * cell + k[i] * v[j];
        }
        y[j] = sum;
    }
}

namespace {

// Values [j0, j0 + 8 * kVectors) of one token of the RWKV-7 state update: the removed part, then
// the update and the output, with both sums in registers.
template <int kVectors>
inline void Wkv7Slice(float* state, const float* r, const float* k, const float* v, const float* w,
                      const float* kappa, const float* a, int S, int j0, float* y) {
    __m256 removed[kVectors], out[kVectors];
#pragma GCC unroll 4
    for (int q = 0; q < kVectors; ++q) {
        removed[q] = _mm256_setzero_ps();
        out[q] = _mm256_setzero_ps();
    }
    // The removed sum needs the old state of every row, so this pass must finish before the next
    // one changes any row. Merging the two loops would mix updated rows into the sum.
    for (int i = 0; i < S; ++i) {
        const float* row = state + static_cast<std::size_t>(i) * S + j0;
        const __m256 ki = _mm256_set1_ps(kappa[i]);
#pragma GCC unroll 4
        for (int q = 0; q < kVectors; ++q)
            removed[q] = _mm256_fmadd_ps(ki, _mm256_loadu_ps(row + q * 8), removed[q]);
    }
    for (int i = 0; i < S; ++i) {
        float* row = state + static_cast<std::size_t>(i) * S + j0;
        const __m256 wi = _mm256_set1_ps(w[i]), ki = _mm256_set1_ps(k[i]), ri = _mm256_set1_ps(r[i]);
        const __m256 bi = _mm256_set1_ps(a[i] * kappa[i]);
#pragma GCC unroll 4
        for (int q = 0; q < kVectors; ++q) {
            // The cell is decayed, then loses its share of the removed part, then gains k_i v_j,
            // and only then enters the output. Unlike in the RWKV-6 slice, the output uses the
            // updated state.
            __m256 cell = _mm256_mul_ps(wi, _mm256_loadu_ps(row + q * 8));
            cell = _mm256_fnmadd_ps(bi, removed[q], cell);
            cell = _mm256_fmadd_ps(ki, _mm256_loadu_ps(v + j0 + q * 8), cell);
            _mm256_storeu_ps(row + q * 8, cell);
            out[q] = _mm256_fmadd_ps(ri, cell, out[q]);
        }
    }
#pragma GCC unroll 4
    for (int q = 0; q < kVectors; ++q) _mm256_storeu_ps(y + j0 + q * 8, out[q]);
}

}  // namespace

// Each slice computes its own removed sums, so the columns can be split freely as long as each is
// updated once per token. S = 72 takes two slices of 32 and one of 8.
void Avx2Wkv7(float* state, const float* r, const float* k, const float* v, const float* w,
              const float* kappa, const float* a, int S, float* y) {
    const int vectorS = S / 8 * 8;
    int j0 = 0;
    for (; j0 + 32 <= vectorS; j0 += 32) Wkv7Slice<4>(state, r, k, v, w, kappa, a, S, j0, y);
    for (; j0 < vectorS; j0 += 8) Wkv7Slice<1>(state, r, k, v, w, kappa, a, S, j0, y);
    // Values past the last whole eight.
    for (int j = vectorS; j < S; ++j) {
        float removed = 0.0f, sum = 0.0f;
        // As in the slices, the removed sum for column j is completed over all rows before the
        // first cell of that column changes.
        for (int i = 0; i < S; ++i) removed += kappa[i] * state[static_cast<std::size_t>(i) * S + j];
        for (int i = 0; i < S; ++i) {
            float& cell = state[static_cast<std::size_t>(i) * S + j];
            cell = w[i] * cell - a[i] * kappa[i] * removed + k[i] * v[j];
            sum += r[i] * cell;
        }
        y[j] = sum;
    }
}

// The format is tested once per call, and each case runs a version of Rows built for that format.
// Quantized matrices must have widths that are multiples of kQuantBlock, because the single-token
// path sums whole blocks only.
void Avx2Rows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
              int ldy) {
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
