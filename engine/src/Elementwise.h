// The forward pass's element-wise work over a chunk's rows (mixes, norms, activations), as a
// table of functions: one compiled for any CPU, one with AVX2 and FMA (twice the lanes) that the
// model takes where the CPU has them.
#pragma once

#include <cstddef>

#include "Kernels.h"

namespace engine {

struct ElementwiseOps {
    // out = xx + sx · mu for T rows of D, mu one row: the token shift's mix with a learned vector.
    void (*mixRows)(const float* xx, const float* sx, const float* mu, int T, int D, float* out);
    // v = max(v, 0)², in place.
    void (*squaredRelu)(float* v, std::size_t n);
    // Layer norm of n values with weight and bias; out may be x.
    void (*layerNorm)(const float* x, const float* weight, const float* bias, int n, float eps, float* out);
    // The same over one head's S outputs, in place.
    void (*groupNormHead)(float* y, int S, const float* weight, const float* bias, float eps);
    // RWKV-6: the decay w = exp(-exp(time_decay + w)) and the gate g = g·sigmoid(g), n channels.
    void (*decayAndGate)(const float* decay, float* w, float* g, int n);
    // RWKV-7: decay, learning rate and the two keys of one token's D channels.
    void (*rwkv7Channels)(const float* decay, const float* iclrBase, const float* keyNorm,
                          const float* keyIclr, float* w, float* a, float* k, float* removal, int D);
    // RWKV-7: the value residual past layer 0.
    void (*valueResidual)(const float* valueBase, const float* first, const float* mix, float* v, int D);
    // x += sigmoid(r) · out.
    void (*gatedAdd)(float* x, const float* r, const float* out, std::size_t n);
    void (*tanhInPlace)(float* v, std::size_t n);
    void (*sigmoidInPlace)(float* v, std::size_t n);
};

// The table for a kernel path: AVX2's for the AVX2 and AVX-512 paths where the CPU runs them.
const ElementwiseOps& GetElementwise(KernelPath path);

extern const ElementwiseOps kPortableElementwise;
#ifdef ENGINE_HAVE_AVX2_KERNELS
extern const ElementwiseOps kAvx2Elementwise;
#endif

}  // namespace engine
