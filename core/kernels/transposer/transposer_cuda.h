// The transposer's CUDA kernels as host code sees them: the ten host launch stubs
// "_cudatransposer_kernel" + element suffix, with C linkage so that the stub, the device symbol
// and the PTX entry all carry exactly that name. Host code takes a stub's address and hands it,
// with the argument tuple (source descriptor, destination descriptor, 0), to the CUDA launcher,
// armed with the destination's width and height; nvcc makes the stubs from transposer.cu, which
// includes this header, so a declaration that drifts from its definition fails to compile.
//
// The kernel is the transposer's body (transposer_body.h) at the launch's global thread
// position; the trailing int32 is not read.
#pragma once

#include <cstdint>

#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/cuda_entry.h"
#include "core/kernels/element_types.h"

#define TESSYL_TRANSPOSER_CUDA_KERNEL(type, suffix)                   \
    extern "C" TESSYL_CUDA_ENTRY void _cudatransposer_kernel##suffix( \
        ZadImageInfoKernel<type> src, ZadImageInfoKernel<type> dst, std::int32_t)

namespace tessyl {

#define TESSYL_DECLARE(type, suffix) TESSYL_TRANSPOSER_CUDA_KERNEL(type, suffix);
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_DECLARE)
#undef TESSYL_DECLARE

}  // namespace tessyl
