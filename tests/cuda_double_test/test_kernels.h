// Kernels of the double's own test program: nvcc compiles them for the device (test_kernels.cu),
// and the tests run the same bodies on the host through the double.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include "core/image/ZadImageInfoKernel.h"

#if defined(__CUDACC__)
#define DOUBLE_TEST_KERNEL __global__
#else
#define DOUBLE_TEST_KERNEL
#endif

namespace double_test {

// Adds `step` to every channel of pixel (x, y). Positions outside the image write nothing, so an
// image surrounded by untouched memory shows which threads of a launch were idle.
template <typename T>
TESSYL_HOST_DEVICE inline void add_step(std::int32_t x, std::int32_t y,
                                        tessyl::ZadImageInfoKernel<T> image, T step, std::int32_t) {
    if (x >= image.width || y >= image.height || image.channels < 1) return;
    for (std::int32_t k = 0; k < image.channels; ++k) {
        image.data[tessyl::element_index(image, x, y, k)] += step;
    }
}

// Launches double_test_add_kernel with the kernel-launch syntax.
void launch_add(dim3 grid, dim3 block, tessyl::ZadImageInfoKernel<std::int32_t> image,
                std::int32_t step);

// Host access to the module's managed variable.
int& managed_counter();

}  // namespace double_test

// Host launch stubs, as host code sees them.
extern "C" {
DOUBLE_TEST_KERNEL void double_test_add_kernel(tessyl::ZadImageInfoKernel<std::int32_t> image,
                                               std::int32_t step, std::int32_t unused);
// Parameters of every size and alignment a kernel takes by value.
DOUBLE_TEST_KERNEL void double_test_mixed_kernel(char op, double scale, std::int16_t* out,
                                                 std::int16_t count, std::int64_t offset);
}
