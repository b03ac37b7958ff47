/*
 * Multiplies weight matrices in several storage formats by token vectors in plain C++, and picks
 * between these loops and the AVX2 and VNNI ones. Row products decode each row to f32 with
 * DecodeRow; the quantizer decodes its source the same way, then writes levels and one scale per
 * block into the destination's owned buffers, which must already be sized. The kernel getters test
 * the CPU as well as the requested path, so a request the machine can't run drops to a simpler
 * kernel. DecodeRow and PortableRows index the data row by row, so they don't fit a matrix that
 * PrepareQuantized has put into panels.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Half.h"
#include "Kernels.h"

#ifdef ENGINE_HAVE_AVX2_KERNELS
#include <cpuid.h>
#endif

namespace engine {

// Indexed by the 4-bit code. The values must stay in ascending order, because the midpoints and
// the halving search in PortableQuantizeRows rely on it.
const float kNf4Levels[16] = {-1.0f,
                              -0.6962890625f,
                              -0.52490234375f,
                              -0.39501953125f,
                              -0.284423828125f,
                              -0.184814453125f,
                              -0.091064453125f,
                              0.0f,
                              0.07958984375f,
                              0.160888671875f,
                              0.24609375f,
                              0.337890625f,
                              0.440673828125f,
                              0.5625f,
                              0.72314453125f,
                              1.0f};
// Has the same order as kNf4Levels, so the two tables have to change together.
const std::uint16_t kNf4HalfBits[16] = {0xbc00, 0xb992, 0xb833, 0xb652, 0xb48d, 0xb1ea, 0xadd4, 0x0000,
                                        0x2d18, 0x3126, 0x33e0, 0x3568, 0x370d, 0x3880, 0x39c9, 0x3c00};

// Adds one 4-byte scale per block to the quantized formats: 2 rows of 128 columns with blocks of
// 64 take 256 + 16 = 272 bytes as Int8 and 128 + 16 = 144 as NF4. Panels may occupy more, since
// SizePanels rounds the rows up to a multiple of 16.
std::size_t Matrix::DataBytes() const {
    const std::size_t elements = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    switch (format) {
        case WeightFormat::F32:
            return elements * 4;
        case WeightFormat::F16:
        case WeightFormat::BF16:
            return elements * 2;
        case WeightFormat::Int8:
            return elements + elements / kQuantBlock * 4;
        case WeightFormat::NF4:
            return elements / 2 + elements / kQuantBlock * 4;
    }
    return 0;
}

void FetchRange(const void* begin, std::size_t bytes) {
#if defined(__GNUC__) || defined(__clang__)
    const auto* at = static_cast<const char*>(begin);
    // One hint per 64-byte step, for reading (0) and for keeping the line in the caches (3). A
    // prefetch changes no data and does not fault.
    for (std::size_t line = 0; line < bytes; line += 64) __builtin_prefetch(at + line, 0, 3);
#else
    (void)begin;
    (void)bytes;
#endif
}

// Clamps the range to the matrix and returns the number of bytes covered, scales included, or 0 if
// nothing is left. The count is the same where FetchRange compiles to nothing.
std::size_t FetchRows(const Matrix& w, int rowBegin, int rowEnd) {
    rowBegin = std::max(rowBegin, 0);
    rowEnd = std::min(rowEnd, w.rows);
    if (w.data == nullptr || rowBegin >= rowEnd) return 0;
    const auto begin = static_cast<std::size_t>(rowBegin), end = static_cast<std::size_t>(rowEnd);
    const auto cols = static_cast<std::size_t>(w.cols);
    const std::size_t blocks = cols / kQuantBlock;
    if (w.panels) {
        // Whole panels of 16 rows: their bytes, then their scales.
        constexpr std::size_t kRows = 16;
        // The range is widened to whole panels: rows 10 to 20 give first = 0 and last = 35 / 16 =
        // 2, so both panels are fetched and counted in full. The last panel is padded to 16 rows,
        // so this stays inside the buffer.
        const std::size_t first = begin / kRows, last = (end + kRows - 1) / kRows;
        const std::size_t panelBytes = kRows * (w.format == WeightFormat::NF4 ? cols / 2 : cols);
        const std::size_t panelScales = kRows * blocks * 4;
        FetchRange(w.data + first * panelBytes, (last - first) * panelBytes);
        FetchRange(reinterpret_cast<const std::uint8_t*>(w.scales) + first * panelScales,
                   (last - first) * panelScales);
        return (last - first) * (panelBytes + panelScales);
    }
    if (w.byColumns) {
        // Each column's stretch of these rows.
        const std::size_t element = w.format == WeightFormat::F32 ? 4 : 2;
        // A row range is a separate run in each column. With 100 rows of F16 and begin = 16,
        // column 3's run starts at byte (300 + 16) * 2 = 632.
        for (std::size_t c = 0; c < cols; ++c)
            FetchRange(w.data + (c * static_cast<std::size_t>(w.rows) + begin) * element,
                       (end - begin) * element);
        return cols * (end - begin) * element;
    }
    std::size_t rowBytes = cols * 4, scaleBytes = 0;
    switch (w.format) {
        case WeightFormat::F32:
            break;
        case WeightFormat::F16:
        case WeightFormat::BF16:
            rowBytes = cols * 2;
            break;
        case WeightFormat::Int8:
            rowBytes = cols;
            scaleBytes = blocks * 4;
            break;
        case WeightFormat::NF4:
            rowBytes = cols / 2;
            scaleBytes = blocks * 4;
            break;
    }
    FetchRange(w.data + begin * rowBytes, (end - begin) * rowBytes);
    // Only the quantized formats have scales, so the scales pointer is left alone for the others.
    if (scaleBytes != 0)
        FetchRange(reinterpret_cast<const std::uint8_t*>(w.scales) + begin * scaleBytes,
                   (end - begin) * scaleBytes);
    return (end - begin) * (rowBytes + scaleBytes);
}

// Writes count weights from column col as f32; col may lie inside a block. Positions are counted
// from the start of the matrix, so quantized data needs cols to be a multiple of kQuantBlock to
// find the scales its writer stored. With 128 columns and blocks of 64, row 2, column 70 is
// element 326: scale 5, and for NF4 the low nibble of byte 163.
void DecodeRow(const Matrix& w, int row, int col, int count, float* out) {
    const std::size_t start =
        static_cast<std::size_t>(row) * static_cast<std::size_t>(w.cols) + static_cast<std::size_t>(col);
    switch (w.format) {
        case WeightFormat::F32:
            std::memcpy(out, w.data + start * 4, static_cast<std::size_t>(count) * 4);
            return;
        case WeightFormat::F16:
            for (int i = 0; i < count; ++i) {
                std::uint16_t bits;
                // Copying the bytes avoids any demand on the alignment of the weight data.
                std::memcpy(&bits, w.data + (start + static_cast<std::size_t>(i)) * 2, 2);
                out[i] = HalfToFloat(bits);
            }
            return;
        case WeightFormat::BF16:
            for (int i = 0; i < count; ++i) {
                std::uint16_t bits;
                std::memcpy(&bits, w.data + (start + static_cast<std::size_t>(i)) * 2, 2);
                out[i] = BFloat16ToFloat(bits);
            }
            return;
        case WeightFormat::Int8:
            for (int i = 0; i < count; ++i) {
                const std::size_t at = start + static_cast<std::size_t>(i);
                // The byte must become signed before it becomes a float: 0xff stands for -1, not
                // 255.
                out[i] =
                    static_cast<float>(static_cast<std::int8_t>(w.data[at])) * w.scales[at / kQuantBlock];
            }
            return;
        case WeightFormat::NF4:
            for (int i = 0; i < count; ++i) {
                const std::size_t at = start + static_cast<std::size_t>(i);
                const std::uint8_t byte = w.data[at / 2];
                const int level = (at % 2 == 0) ? (byte & 0x0f) : (byte >> 4);
                out[i] = kNf4Levels[level] * w.scales[at / kQuantBlock];
            }
            return;
    }
}

namespace {

// Eight partial sums, so the compiler can vectorise the loop without reassociating.
float Dot(const float* a, const float* b, int n) {
    float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; ++k) partial[k] += a[i + k] * b[i + k];
    }
    float sum = 0;
    // The last n % 8 products are summed singly: n = 19 makes two rounds of eight and leaves
    // three.
    for (; i < n; ++i) sum += a[i] * b[i];
    for (float p : partial) sum += p;
    return sum;
}

}  // namespace

// Decodes each row once and uses it for every token. Results land at the absolute row index in y,
// so calls on disjoint row ranges write disjoint elements.
void PortableRows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                  int ldy) {
    // Kept per thread, so that repeated calls reuse the allocation and concurrent calls don't
    // share a buffer.
    thread_local std::vector<float> row;
    row.resize(static_cast<std::size_t>(w.cols));
    for (int r = rowBegin; r < rowEnd; ++r) {
        DecodeRow(w, r, 0, w.cols, row.data());
        for (int t = 0; t < tokens; ++t) {
            y[static_cast<std::size_t>(t) * ldy + r] =
                Dot(row.data(), x + static_cast<std::size_t>(t) * ldx, w.cols);
        }
    }
}

namespace {

// Midpoints between neighbouring NF4 levels: a value above midpoint i is nearer level i + 1.
struct Nf4Midpoints {
    float values[15];
    Nf4Midpoints() {
        for (int i = 0; i < 15; ++i) values[i] = 0.5f * (kNf4Levels[i] + kNf4Levels[i + 1]);
    }
    float operator[](int i) const { return values[i]; }
};
// Built at program start. kNf4Levels has constant initializers, so it is filled in before this
// constructor reads it.
const Nf4Midpoints kNf4Midpoints;

}  // namespace

// Gives other files the same thresholds as the portable search; i must be 0 to 14, and is not
// checked.
float Nf4Midpoint(int i) {
    return kNf4Midpoints[i];
}

void QuantizeRows(const Matrix& source, Matrix& q, int rowBegin, int rowEnd) {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    if (Avx2Available()) return Avx2QuantizeRows(source, q, rowBegin, rowEnd);
#endif
    PortableQuantizeRows(source, q, rowBegin, rowEnd);
}

// Row r of the source becomes row r of q. Each block lies within one row and has its own scale, so
// disjoint row ranges write disjoint elements. Columns past the last whole block are not written.
void PortableQuantizeRows(const Matrix& source, Matrix& q, int rowBegin, int rowEnd) {
    std::vector<float> row(static_cast<std::size_t>(source.cols));
    const int blocks = source.cols / kQuantBlock;
    for (int r = rowBegin; r < rowEnd; ++r) {
        DecodeRow(source, r, 0, source.cols, row.data());
        for (int b = 0; b < blocks; ++b) {
            const float* values = row.data() + static_cast<std::size_t>(b) * kQuantBlock;
            float absMax = 0;
            for (int i = 0; i < kQuantBlock; ++i) absMax = std::max(absMax, std::fabs(values[i]));
            const std::size_t block = static_cast<std::size_t>(r) * blocks + static_cast<std::size_t>(b);
            const std::size_t first = block * kQuantBlock;
            if (q.format == WeightFormat::Int8) {
                // The largest magnitude maps to level 127 or -127. With absMax = 254 the scale is
                // 2, and a value of 101 gives 50.5, which rounds to 50 and decodes as 100.
                const float scale = absMax / 127.0f;
                q.ownedScales[block] = scale;
                // An all-zero block has scale 0; an inverse of 0 then gives zero levels instead of
                // a division by zero.
                const float inverse = scale > 0 ? 1.0f / scale : 0.0f;
                for (int i = 0; i < kQuantBlock; ++i) {
                    // The nearest level, ties to even (as the vector instructions round).
                    const float level = std::clamp(std::nearbyint(values[i] * inverse), -127.0f, 127.0f);
                    q.ownedData[first + static_cast<std::size_t>(i)] =
                        static_cast<std::uint8_t>(static_cast<std::int8_t>(level));
                }
            } else {
                // The NF4 levels already span -1 to 1, so the largest magnitude itself is the
                // scale.
                q.ownedScales[block] = absMax;
                const float inverse = absMax > 0 ? 1.0f / absMax : 0.0f;
                for (int i = 0; i < kQuantBlock; i += 2) {
                    int levels[2];
                    for (int k = 0; k < 2; ++k) {
                        const float v = values[i + k] * inverse;
                        // The nearest level: how many midpoints between neighbours lie below v,
                        // found by halving.
                        int level = 0;
                        // For v = 0.3: above midpoint 7 (0.04), level 8; not above 11 (0.389);
                        // above 9 (0.203), level 10; above 10 (0.292), level 11, which is 0.338.
                        // The highest index reached is 14, and a value exactly on a midpoint takes
                        // the lower level.
                        for (int step = 8; step > 0; step /= 2) {
                            if (v > kNf4Midpoints[level + step - 1]) level += step;
                        }
                        levels[k] = level;
                    }
                    // The even element goes in the low nibble, as DecodeRow expects.
                    q.ownedData[(first + static_cast<std::size_t>(i)) / 2] =
                        static_cast<std::uint8_t>(levels[0] | (levels[1] << 4));
                }
            }
        }
    }
}

// True only if AVX2, FMA and F16C are all present. The answer is worked out on the first call and
// kept.
bool Avx2Available() {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    // F16C is read from CPUID leaf 1 (ECX bit 29): not every compiler's __builtin_cpu_supports
    // knows its name.
    static const bool available = [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
        return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    }();
    return available;
#else
    return false;
#endif
}

// Includes Avx2Available, which VnniRows and VnniColumns depend on when they hand work to the AVX2
// kernels.
bool VnniAvailable() {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    // The compiler's check also asks the system whether it saves the AVX-512 registers.
    static const bool available = Avx2Available() && __builtin_cpu_supports("avx512vnni") &&
                                  __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                                  __builtin_cpu_supports("avx512dq");
    return available;
#else
    return false;
#endif
}

KernelPath BestKernelPath() {
    if (VnniAvailable()) return KernelPath::Vnni;
    return Avx2Available() ? KernelPath::Avx2 : KernelPath::Portable;
}

// Treats path as an upper limit: Vnni on a CPU with only AVX2 gets Avx2Rows, while Portable stays
// portable on any CPU.
RowsKernel GetRowsKernel(KernelPath path) {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    if (path == KernelPath::Vnni && VnniAvailable()) return &VnniRows;
    if (path != KernelPath::Portable && Avx2Available()) return &Avx2Rows;
#else
    (void)path;
#endif
    return &PortableRows;
}

// The sum over i splits in two: y_j = sum_i r_i state_ij + (sum_i r_i u_i k_i) v_j, so that the
// loops over j read and write each state row once, in order.
void PortableWkv6(float* state, const float* r, const float* k, const float* v, const float* w,
                  const float* u, int S, float* y) {
    float bonus = 0.0f;
    for (int i = 0; i < S; ++i) bonus += r[i] * u[i] * k[i];
    // This overwrites y while v is still needed below, so the two must not overlap.
    for (int j = 0; j < S; ++j) y[j] = bonus * v[j];
    for (int i = 0; i < S; ++i) {
        float* row = state + static_cast<std::size_t>(i) * S;
        const float ri = r[i], ki = k[i], wi = w[i];
        for (int j = 0; j < S; ++j) {
            // The output takes the old state, so this must come before the update. For S = 1 with
            // state 2, r = 3, k = 5, v = 7, w = 0.5, u = 1: bonus is 15, y = 105 + 6 = 111, and
            // the state becomes 1 + 35 = 36.
            y[j] += ri * row[j];
            row[j] = wi * row[j] + ki * v[j];
        }
    }
}

#ifdef ENGINE_HAVE_AVX2_KERNELS
bool UsesPanels(KernelPath path) {
    return path == KernelPath::Vnni && VnniAvailable();
}
#endif

// Replaces q's buffers with panelled ones when the path reads panels, so pointers taken from q
// earlier go stale. A matrix with a partial block stays in rows, because panels hold whole blocks
// only.
void PrepareQuantized(Matrix& q, KernelPath path) {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    if (UsesPanels(path) && q.cols % kQuantBlock == 0) VnniPanelize(q);
#else
    (void)q;
    (void)path;
#endif
}

namespace {

// F must be one of the three float formats: whatever is not F32 or F16 is read as BF16.
template <WeightFormat F>
float ColumnElement(const std::uint8_t* data, std::size_t index) {
    if constexpr (F == WeightFormat::F32) {
        float value;
        std::memcpy(&value, data + index * 4, 4);
        return value;
    } else {
        std::uint16_t bits;
        std::memcpy(&bits, data + index * 2, 2);
        return F == WeightFormat::F16 ? HalfToFloat(bits) : BFloat16ToFloat(bits);
    }
}

template <WeightFormat F>
void PortableColumnsOf(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx,
                       float* y, int ldy) {
    for (int t = 0; t < tokens; ++t) {
        float* out = y + static_cast<std::size_t>(t) * ldy;
        const float* in = x + static_cast<std::size_t>(t) * ldx;
        // Sums build up across columns, so the range's outputs are cleared first; rows outside it
        // are left alone.
        for (int r = rowBegin; r < rowEnd; ++r) out[r] = 0.0f;
        for (int c = 0; c < w.cols; ++c) {
            // Columns are w.rows elements apart even when only part of the rows is computed.
            const std::size_t column = static_cast<std::size_t>(c) * w.rows;
            for (int r = rowBegin; r < rowEnd; ++r) out[r] += ColumnElement<F>(w.data, column + r) * in[c];
        }
    }
}

}  // namespace

void PortableColumns(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                     int ldy) {
    // Turns the run-time format into a template argument, so the format is chosen once per call
    // and not per element.
    WithFloatFormat(w.format, [&](auto format) {
        PortableColumnsOf<decltype(format)::value>(w, rowBegin, rowEnd, x, tokens, ldx, y, ldy);
    });
}

ColumnsKernel GetColumnsKernel(KernelPath path) {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    if (path == KernelPath::Vnni && VnniAvailable()) return &VnniColumns;
    if (path != KernelPath::Portable && Avx2Available()) return &Avx2Columns;
#else
    (void)path;
#endif
    return &PortableColumns;
}

// The Vnni path has no kernel of its own here and shares the AVX2 one.
Wkv6Kernel GetWkv6Kernel(KernelPath path) {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    if (path != KernelPath::Portable && Avx2Available()) return &Avx2Wkv6;
#else
    (void)path;
#endif
    return &PortableWkv6;
}

// For each column j, removed_j = sum_i kappa_i state_ij; then state_ij becomes w_i state_ij - a_i
// kappa_i removed_j + k_i v_j, and y_j = sum_i r_i state_ij over the new state. PortableWkv6
// differs in reading the old state for its output.
void PortableWkv7(float* state, const float* r, const float* k, const float* v, const float* w,
                  const float* kappa, const float* a, int S, float* y) {
    // Values in slices of 64, so that the removed part needs no buffer beyond the stack.
    for (int j0 = 0; j0 < S; j0 += 64) {
        // The last slice may be narrower: S = 100 gives 64, then 36.
        const int width = std::min(64, S - j0);
        float removed[64] = {};
        // This sum needs every row's old values, so it has to finish before the second loop over i
        // changes the first row.
        for (int i = 0; i < S; ++i) {
            const float* row = state + static_cast<std::size_t>(i) * S + j0;
            for (int j = 0; j < width; ++j) removed[j] += kappa[i] * row[j];
        }
        for (int j = 0; j < width; ++j) y[j0 + j] = 0.0f;
        for (int i = 0; i < S; ++i) {
            float* row = state + static_cast<std::size_t>(i) * S + j0;
            const float wi = w[i], ki = k[i], ri = r[i], bi = a[i] * kappa[i];
            for (int j = 0; j < width; ++j) {
                // For S = 1 with state 2, kappa = 0.5, a = 1, w = 1, k = 3, v = 4, r = 2: removed
                // is 1, the state becomes 2 - 0.5 + 12 = 13.5, and y is 27.
                row[j] = wi * row[j] - bi * removed[j] + ki * v[j0 + j];
                y[j0 + j] += ri * row[j];
            }
        }
    }
}

Wkv7Kernel GetWkv7Kernel(KernelPath path) {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    if (path != KernelPath::Portable && Avx2Available()) return &Avx2Wkv7;
#else
    (void)path;
#endif
    return &PortableWkv7;
}

}  // namespace engine
