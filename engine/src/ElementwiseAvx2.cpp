// The element-wise table built with AVX2 and FMA; used only after a run-time check of the CPU.
#include "ElementwiseImpl.h"

namespace engine {

const ElementwiseOps kAvx2Elementwise = MakeElementwiseOps();

}  // namespace engine
