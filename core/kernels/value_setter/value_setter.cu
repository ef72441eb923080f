// The value setter's CUDA module: one kernel per element type, each the shared body at its
// thread's global position. nvcc's own start-up code registers the module with the CUDA runtime
// when the library loads and unregisters it at unload.
#include "core/kernels/value_setter/value_setter_body.h"
#include "core/kernels/value_setter/value_setter_cuda.h"

namespace tessyl {

#define TESSYL_DEFINE(type, suffix)                                                 \
    TESSYL_VALUE_SETTER_CUDA_KERNEL(type, suffix) {                                 \
        value_setter(image, value, cuda_entry::global_x(), cuda_entry::global_y()); \
    }
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_DEFINE)
#undef TESSYL_DEFINE

}  // namespace tessyl
