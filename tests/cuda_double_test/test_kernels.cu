#include "test_kernels.h"

// Device variables, so that the module registers some of each kind.
__device__ int double_test_device_counter;
__constant__ float double_test_table[4];
__managed__ int double_test_managed_counter;

extern "C" __global__ void double_test_add_kernel(tessyl::ZadImageInfoKernel<std::int32_t> image,
                                                  std::int32_t step, std::int32_t unused) {
    double_test::add_step(static_cast<std::int32_t>(blockIdx.x * blockDim.x + threadIdx.x),
                          static_cast<std::int32_t>(blockIdx.y * blockDim.y + threadIdx.y), image,
                          step, unused);
}

extern "C" __global__ void double_test_mixed_kernel(char op, double scale, std::int16_t* out,
                                                    std::int16_t count, std::int64_t offset) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (static_cast<int>(i) < count) {
        out[i] =
            static_cast<std::int16_t>(op * scale + offset + double_test_table[i % 4] +
                                      double_test_device_counter + double_test_managed_counter);
    }
}

namespace double_test {

void launch_add(dim3 grid, dim3 block, tessyl::ZadImageInfoKernel<std::int32_t> image,
                std::int32_t step) {
    double_test_add_kernel<<<grid, block>>>(image, step, 0);
}

int& managed_counter() {
    return double_test_managed_counter;
}

}  // namespace double_test
