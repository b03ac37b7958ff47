// Matrix kernels: Y[t][r] = sum over c of W[r][c] * X[t][c] for a range of rows and a chunk of
// tokens. A portable path and an AVX2/FMA/F16C path chosen at run time; both compute the same
// sums (up to the order of additions).
#pragma once

#include <type_traits>

#include "Matrix.h"

namespace engine {

enum class KernelPath { Portable, Avx2, Vnni };

// Calls call(format) with an unquantized matrix's format as a compile-time constant
// (std::integral_constant): F16, BF16, or F32 for any other.
template <typename Call>
void WithFloatFormat(WeightFormat format, Call&& call) {
    switch (format) {
        case WeightFormat::F16:
            return call(std::integral_constant<WeightFormat, WeightFormat::F16>{});
        case WeightFormat::BF16:
            return call(std::integral_constant<WeightFormat, WeightFormat::BF16>{});
        default:
            return call(std::integral_constant<WeightFormat, WeightFormat::F32>{});
    }
}

using RowsKernel = void (*)(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx,
                            float* y, int ldy);

// Whether this CPU and build can run the AVX2 path.
bool Avx2Available();
// Whether this CPU and system can run the AVX-512 path (VNNI with F, VL, BW and DQ): integer
// products for Int8 and NF4, 16-wide prompt chunks for the unquantized formats.
bool VnniAvailable();
// The fastest path this CPU runs.
KernelPath BestKernelPath();
// The kernel of a path; a path this CPU cannot run falls back to the next one it can.
RowsKernel GetRowsKernel(KernelPath path);

void PortableRows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                  int ldy);
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ENGINE_HAVE_AVX2_KERNELS 1
void Avx2Rows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
              int ldy);
void VnniRows(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
              int ldy);
void Avx2QuantizeRows(const Matrix& source, Matrix& q, int rowBegin, int rowEnd);
// The AVX-512 path's layout of quantized matrices (Matrix::panels): whether a path uses it, the
// number of panels, sizing q (format, rows and cols set) for it, quantizing panels
// [panelBegin, panelEnd) of an unquantized matrix straight into it, and laying out a matrix
// that was quantized by rows.
bool UsesPanels(KernelPath path);
int PanelCount(const Matrix& q);
void SizePanels(Matrix& q);
void QuantizePanels(const Matrix& source, Matrix& q, int panelBegin, int panelEnd);
void VnniPanelize(Matrix& q);
#endif

// The row kernel's product for a matrix kept by columns (Matrix::byColumns).
using ColumnsKernel = RowsKernel;
ColumnsKernel GetColumnsKernel(KernelPath path);
void PortableColumns(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                     int ldy);
#ifdef ENGINE_HAVE_AVX2_KERNELS
void Avx2Columns(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                 int ldy);
void VnniColumns(const Matrix& w, int rowBegin, int rowEnd, const float* x, int tokens, int ldx, float* y,
                 int ldy);
#endif

// One token of the RWKV-6 recurrence for one head of size S, state[i][j] (key i, value j):
// y_j = sum_i r_i (u_i k_i v_j + state_ij), then state_ij = w_i state_ij + k_i v_j.
using Wkv6Kernel = void (*)(float* state, const float* r, const float* k, const float* v, const float* w,
                            const float* u, int S, float* y);
Wkv6Kernel GetWkv6Kernel(KernelPath path);
void PortableWkv6(float* state, const float* r, const float* k, const float* v, const float* w,
                  const float* u, int S, float* y);
#ifdef ENGINE_HAVE_AVX2_KERNELS
void Avx2Wkv6(float* state, const float* r, const float* k, const float* v, const float* w, const float* u,
              int S, float* y);
#endif

// One token of the RWKV-7 state update for one head of size S, state[i][j] (key i, value j), with
// kappa the normalised removal key and a its in-context learning rate:
// removed_j = sum_i kappa_i state_ij, state_ij = w_i state_ij - a_i kappa_i removed_j + k_i v_j,
// then y_j = sum_i r_i state_ij (with the updated state).
using Wkv7Kernel = void (*)(float* state, const float* r, const float* k, const float* v, const float* w,
                            const float* kappa, const float* a, int S, float* y);
Wkv7Kernel GetWkv7Kernel(KernelPath path);
void PortableWkv7(float* state, const float* r, const float* k, const float* v, const float* w,
                  const float* kappa, const float* a, int S, float* y);
#ifdef ENGINE_HAVE_AVX2_KERNELS
void Avx2Wkv7(float* state, const float* r, const float* k, const float* v, const float* w,
              const float* kappa, const float* a, int S, float* y);
#endif

// Lays a quantized matrix out as the path's kernels read it fastest: panels of 16 rows for the
// AVX-512 path (when this CPU runs it), rows otherwise (left as they are).
void PrepareQuantized(Matrix& q, KernelPath path);

// Asks for the cache lines of [begin, begin + bytes) without waiting for them.
void FetchRange(const void* begin, std::size_t bytes);
// Brings the bytes that rows [rowBegin, rowEnd) of w's product read (weights and scales) into
// this thread's cache, without waiting for them; returns how many bytes that is.
std::size_t FetchRows(const Matrix& w, int rowBegin, int rowEnd);

// Decodes row r, columns [col, col + count), to f32.
void DecodeRow(const Matrix& w, int row, int col, int count, float* out);

// Quantizes rows [rowBegin, rowEnd) of an unquantized matrix into q, which has its format,
// rows, cols and owned buffers already sized: Int8 levels are the nearest (ties to even) of
// value / (max |value| / 127); an NF4 level is the nearest of the 16 to value / max |value|.
// The AVX2 path gives the same bytes as the portable one.
void QuantizeRows(const Matrix& source, Matrix& q, int rowBegin, int rowEnd);
void PortableQuantizeRows(const Matrix& source, Matrix& q, int rowBegin, int rowEnd);
// The midpoint between NF4 levels i and i + 1 (i in 0..14).
float Nf4Midpoint(int i);

}  // namespace engine
