// The bodies of the forward pass's element-wise functions, compiled once for any x86-64 (or other)
// CPU and once with AVX2 and FMA (ElementwiseAvx2.cpp); each file takes its own copy (internal
// linkage), vectorised by the compiler for its instruction set. Include only from those files.
#pragma once

#include <cmath>
#include <cstddef>

#include "Activations.h"
#include "Elementwise.h"

namespace engine {
namespace {

// out = xx + sx * mu for T rows of D, mu one row: the token shift's mix with a learned vector.
void MixRows(const float* __restrict xx, const float* __restrict sx, const float* __restrict mu, int T, int D,
             float* __restrict out) {
    for (int t = 0; t < T; ++t) {
        const std::size_t at = static_cast<std::size_t>(t) * D;
        for (int c = 0; c < D; ++c) out[at + c] = xx[at + c] + sx[at + c] * mu[c];
    }
}

// v = max(v, 0)², in place.
void SquaredRelu(float* __restrict v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // (x + |x|) / 2 is max(x, 0) exactly, and unlike a comparison it vectorises.
        const float relu = 0.5f * (v[i] + std::fabs(v[i]));
        v[i] = relu * relu;
    }
}

// A sum of n floats in 16 running sums: the loop vectorises, and each sum adds a sixteenth of
// the terms (closer than one running sum).
template <typename Term>
float LaneSum(int n, Term term) {
    constexpr int kLanes = 16;
    float lanes[kLanes] = {};
    int i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (int k = 0; k < kLanes; ++k) lanes[k] += term(i + k);
    float sum = 0;
    for (; i < n; ++i) sum += term(i);
    for (float lane : lanes) sum += lane;
    return sum;
}

// out may be x.
void LayerNorm(const float* x, const float* weight, const float* bias, int n, float eps, float* out) {
    const float mean = LaneSum(n, [x](int i) { return x[i]; }) / static_cast<float>(n);
    const float variance =
        LaneSum(n, [x, mean](int i) { return (x[i] - mean) * (x[i] - mean); }) / static_cast<float>(n);
    const float inverse = 1.0f / std::sqrt(variance + eps);
    for (int i = 0; i < n; ++i) out[i] = (x[i] - mean) * inverse * weight[i] + bias[i];
}

// The decay w = exp(-exp(time_decay + w)) and the gate g = g·sigmoid(g) (SiLU) over n channels.
void DecayAndGate(const float* __restrict decay, float* __restrict w, float* __restrict g, int n) {
    for (int i = 0; i < n; ++i) w[i] = Exp(-Exp(decay[i] + w[i]));
    for (int i = 0; i < n; ++i) g[i] *= Sigmoid(g[i]);
}

// RWKV-7's decay w = exp(-e^-0.5 · sigmoid(w0 + w)), learning rate a = sigmoid(a0 + a), the
// removal key k·k_k and the replacement key k·(1 + (a - 1)·k_a), over D channels of a token.
void Rwkv7Channels(const float* __restrict decay, const float* __restrict iclrBase,
                   const float* __restrict keyNorm, const float* __restrict keyIclr, float* __restrict w,
                   float* __restrict a, float* __restrict k, float* __restrict removal, int D) {
    const float decayScale = std::exp(-0.5f);
    for (int c = 0; c < D; ++c) {
        w[c] = Exp(-decayScale * Sigmoid(decay[c] + w[c]));
        const float rate = Sigmoid(iclrBase[c] + a[c]);
        a[c] = rate;
        removal[c] = k[c] * keyNorm[c];
        k[c] *= 1.0f + (rate - 1.0f) * keyIclr[c];
    }
}

// The value residual past layer 0: v moves towards layer 0's values by sigmoid(v0 + mix).
void ValueResidual(const float* __restrict valueBase, const float* __restrict first,
                   const float* __restrict mix, float* __restrict v, int D) {
    for (int c = 0; c < D; ++c) v[c] += (first[c] - v[c]) * Sigmoid(valueBase[c] + mix[c]);
}

// Group norm over one head's S outputs, then the per-channel weight and bias.
void GroupNormHead(float* y, int S, const float* weight, const float* bias, float eps) {
    LayerNorm(y, weight, bias, S, eps, y);
}

// x += sigmoid(r) · out: the channel mix's gated output added to the residual.
void GatedAdd(float* __restrict x, const float* __restrict r, const float* __restrict out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] += Sigmoid(r[i]) * out[i];
}

void TanhInPlace(float* __restrict v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] = Tanh(v[i]);
}

void SigmoidInPlace(float* __restrict v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) v[i] = Sigmoid(v[i]);
}

constexpr ElementwiseOps MakeElementwiseOps() {
    return {&MixRows,       &SquaredRelu,   &LayerNorm, &GroupNormHead, &DecayAndGate,
            &Rwkv7Channels, &ValueResidual, &GatedAdd,  &TanhInPlace,   &SigmoidInPlace};
}

}  // namespace
}  // namespace engine
