// What every CUDA kernel module shares: how a kernel is declared so that nvcc and the host
// compiler read one declaration (nvcc refuses a kernel redeclared without __global__; the host
// compiler knows no such keyword and sees the host launch stub as a plain function), and the
// launch position each kernel hands to its body.
#pragma once

#include <cstdint>

#if defined(__CUDACC__)
#define TESSYL_CUDA_ENTRY __global__
#else
#define TESSYL_CUDA_ENTRY
#endif

#if defined(__CUDACC__)
namespace tessyl::cuda_entry {

// The thread's global position along x and y (block index x block size + thread index), read as
// int32 as the bodies take it.
__device__ inline std::int32_t global_x() {
    return static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x);
}
__device__ inline std::int32_t global_y() {
    return static_cast<std::int32_t>(blockIdx.y * blockDim.y + threadIdx.y);
}

}  // namespace tessyl::cuda_entry
#endif
