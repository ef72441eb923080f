// Built in place of the CUDA kernel modules when the library is configured without CUDA: the
// host launch stubs exist so that the CUDA wrappers link, and are never reached, since without
// CUDA no CUDA device is ever registered and every CUDA launch stops at its opening check.
#include "core/kernels/adder/adder_cuda.h"
#include "core/kernels/multiplier/multiplier_cuda.h"
#include "core/kernels/transposer/transposer_cuda.h"
#include "core/kernels/value_setter/value_setter_cuda.h"

namespace tessyl {

#define TESSYL_ABSENT_VALUE_SETTER(type, suffix)    \
    TESSYL_VALUE_SETTER_CUDA_KERNEL(type, suffix) { \
        (void)image, (void)value;                   \
    }
#define TESSYL_ABSENT_ADDER(type, suffix)    \
    TESSYL_ADDER_CUDA_KERNEL(type, suffix) { \
        (void)a, (void)b, (void)op;          \
    }
#define TESSYL_ABSENT_MULTIPLIER(type, suffix)    \
    TESSYL_MULTIPLIER_CUDA_KERNEL(type, suffix) { \
        (void)a, (void)b, (void)op;               \
    }
#define TESSYL_ABSENT_TRANSPOSER(type, suffix)    \
    TESSYL_TRANSPOSER_CUDA_KERNEL(type, suffix) { \
        (void)src, (void)dst;                     \
    }
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_ABSENT_VALUE_SETTER)
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_ABSENT_ADDER)
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_ABSENT_MULTIPLIER)
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_ABSENT_TRANSPOSER)

}  // namespace tessyl
