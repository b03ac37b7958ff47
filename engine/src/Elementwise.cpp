/*
 * Builds the portable function table and picks a table per kernel path.
 */
#include "Elementwise.h"

#include "ElementwiseImpl.h"

namespace engine {

const ElementwiseOps kPortableElementwise = MakeElementwiseOps();

const ElementwiseOps& GetElementwise(KernelPath path) {
#ifdef ENGINE_HAVE_AVX2_KERNELS
    // Any non-portable path still falls back when the CPU lacks AVX2.
    if (path != KernelPath::Portable && Avx2Available()) return kAvx2Elementwise;
#else
    (void)path;
#endif
    return kPortableElementwise;
}

}  // namespace engine
