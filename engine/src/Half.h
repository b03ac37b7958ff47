// Conversions between f32 and the two 16-bit float formats of model files, portable C++.
#pragma once

#include <cstdint>
#include <cstring>

namespace engine {

inline float BitsToFloat(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, 4);
    return value;
}

inline std::uint32_t FloatToBits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, 4);
    return bits;
}

// IEEE 754 binary16 to f32, subnormals, infinities and NaN included.
inline float HalfToFloat(std::uint16_t half) {
    const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
    const std::uint32_t exponent = (half >> 10) & 0x1fu;
    const std::uint32_t mantissa = half & 0x3ffu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa * 2^-24.
        const float magnitude = static_cast<float>(mantissa) * (1.0f / 16777216.0f);
        return (sign != 0u) ? -magnitude : magnitude;
    }
    if (exponent == 31) return BitsToFloat(sign | 0x7f800000u | (mantissa << 13));
    return BitsToFloat(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// bfloat16 is the upper half of an f32.
inline float BFloat16ToFloat(std::uint16_t bits) {
    return BitsToFloat(static_cast<std::uint32_t>(bits) << 16);
}

}  // namespace engine
