// The multiplier's CUDA module: one kernel per element type, each the shared body at its thread's
// global position. nvcc's own start-up code registers the module with the CUDA runtime when the
// library loads and unregisters it at unload.
#include "core/kernels/multiplier/multiplier_body.h"
#include "core/kernels/multiplier/multiplier_cuda.h"

namespace tessyl {

#define TESSYL_DEFINE(type, suffix)                                           \
    TESSYL_MULTIPLIER_CUDA_KERNEL(type, suffix) {                             \
        multiplier(a, b, op, cuda_entry::global_x(), cuda_entry::global_y()); \
    }
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_DEFINE)
#undef TESSYL_DEFINE

}  // namespace tessyl
