// The forward pass's element-wise functions, written without calls or branches so that the
// loops over a chunk's rows vectorise.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace engine {

// e^x without a call or a branch, so that loops over it vectorise: x = n·ln 2 + r with
// |r| <= ln 2 / 2, e^r from its Taylor series up to r^6 (relative error under 2e-7 there), and
// 2^n added to the exponent bits. x is first clamped to [-87, 88], where the result is a normal
// float (e^-87 is 1.6e-38, e^88 is 1.7e38; beyond them the activations below are 0, 1 or ±1 to
// float precision anyway). NaN stays NaN. The loops vectorise only with -fno-trapping-math (the
// clamp's comparisons may not be done for every lane otherwise).
inline float Exp(float x) {
    const float clamped = std::min(std::max(x, -87.0f), 88.0f);
    // Adding 1.5·2^23 rounds x·log2(e) to an integer n, which the sum's low bits then hold.
    const float shifted = clamped * 1.44269504088896341f + 12582912.0f;
    const float n = shifted - 12582912.0f;
    const std::uint32_t exponent = std::bit_cast<std::uint32_t>(shifted) - 0x4B400000u;
    // ln 2 in two parts: the first has few enough bits that n times it is exact.
    const float r = (clamped - n * 0.693359375f) + n * 2.12194440054690583e-4f;
    float p = 1.0f / 720;
    p = p * r + 1.0f / 120;
    p = p * r + 1.0f / 24;
    p = p * r + 1.0f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    // Unsigned, so that a negative n wraps as intended.
    const float result = std::bit_cast<float>(std::bit_cast<std::uint32_t>(p) + (exponent << 23));
    // Adds 0, or NaN for NaN (where a comparison would keep the loop from vectorising).
    return result + (clamped - clamped);
}

inline float Sigmoid(float x) {
    return 1.0f / (1.0f + Exp(-x));
}

// tanh x = 2 / (1 + e^-2x) - 1: within 1e-7 of it (absolute, which is what its uses need).
inline float Tanh(float x) {
    return 2.0f / (1.0f + Exp(-2.0f * x)) - 1.0f;
}

}  // namespace engine
