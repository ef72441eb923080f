#include "launcher_test_kernels.h"

extern "C" __global__ void _cudatest_kernelr32(tessyl::ZadImageInfoKernel<float> image, float step,
                                               std::int32_t unused) {
    launcher_test::add_step(static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x),
                            static_cast<std::int32_t>(blockIdx.y * blockDim.y + threadIdx.y), image,
                            step, unused);
}
