// The value setter's CUDA kernels as host code sees them: the ten host launch stubs
// "_cudavalue_setter_kernel" + element suffix, with C linkage so that the stub, the device
// symbol and the PTX entry all carry exactly that name. Host code takes a stub's address and
// hands it, with the argument tuple (image descriptor, value, 0), to the CUDA launcher; nvcc
// makes the stubs from value_setter.cu, which includes this header, so a declaration that drifts
// from its definition fails to compile.
//
// The kernel is the value setter's body (value_setter_body.h) at the launch's global thread
// position; the trailing int32 is not read.
#pragma once

#include <cstdint>

#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/cuda_entry.h"
#include "core/kernels/element_types.h"

#define TESSYL_VALUE_SETTER_CUDA_KERNEL(type, suffix)                   \
    extern "C" TESSYL_CUDA_ENTRY void _cudavalue_setter_kernel##suffix( \
        ZadImageInfoKernel<type> image, type value, std::int32_t)

namespace tessyl {

#define TESSYL_DECLARE(type, suffix) TESSYL_VALUE_SETTER_CUDA_KERNEL(type, suffix);
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_DECLARE)
#undef TESSYL_DECLARE

}  // namespace tessyl
