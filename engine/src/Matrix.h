// A weight matrix [rows = outputs, cols = inputs] in one of the formats the kernels read:
// unquantized (pointing into the model file's mapping, or into a converted copy) or quantized
// once at load into blocks of 64 inputs with one f32 scale each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "WeightMemory.h"

namespace engine {

enum class WeightFormat { F32, F16, BF16, Int8, NF4 };

// Inputs per quantization block; a matrix whose width is not a multiple stays unquantized.
constexpr int kQuantBlock = 64;

// The 16 levels of 4-bit NormalFloat (QLoRA): quantiles of a standard normal distribution,
// scaled to [-1, 1], with an exact zero; each rounded to the nearest F16 value (a change of at
// most 2^-12 of a level), so that the AVX2 kernel can look them up as F16 bit patterns.
extern const float kNf4Levels[16];
// The same levels as F16 bits.
extern const std::uint16_t kNf4HalfBits[16];

struct Matrix {
    int rows = 0;
    int cols = 0;
    WeightFormat format = WeightFormat::F32;
    // F32/F16/BF16: rows*cols elements, row-major, possibly unaligned. Int8: rows*cols signed
    // bytes. NF4: rows*cols/2 bytes, element 2k in the low nibble of byte k.
    const std::uint8_t* data = nullptr;
    // Int8/NF4: rows*cols/64 scales, row-major.
    const float* scales = nullptr;
    // Int8/NF4 laid out for the AVX-512 kernels (VnniPanelize): panels of 16 rows, the last one
    // padded; data [panel][block][group][row][4 bytes] (Int8 as offset bytes level + 128, 16
    // groups of four columns; NF4 as its packed bytes, 8 groups), scales [panel][block][row].
    // Only those kernels read such a matrix.
    bool panels = false;
    // F32, F16 or BF16: data is [cols][rows], column after column, as the file keeps the second factor
    // of a low-rank product ([rank, D]). Its rows are a few dozen columns long, too short for
    // the row kernels, whose every row ends in a sum across lanes; the columns kernel adds a
    // column times one input to 16 rows at once. Only that kernel reads such a matrix.
    bool byColumns = false;
    WeightVector<std::uint8_t> ownedData;
    WeightVector<float> ownedScales;

    std::size_t DataBytes() const;
};

}  // namespace engine
