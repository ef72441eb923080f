// A kernel of the launcher tests' own: nvcc builds it for the device (launcher_test_kernels.cu),
// the tests bind its stub to the same body on the CUDA runtime double.
#pragma once

#include <cstdint>

#include "core/image/ZadImageInfoKernel.h"

#if defined(__CUDACC__)
#define LAUNCHER_TEST_KERNEL __global__
#else
#define LAUNCHER_TEST_KERNEL
#endif

namespace launcher_test {

// Adds `step` to every channel of pixel (x, y); positions outside the image write nothing, so
// storage around the image shows any thread that wrote where it must not.
template <typename T>
TESSYL_HOST_DEVICE inline void add_step(std::int32_t x, std::int32_t y,
                                        tessyl::ZadImageInfoKernel<T> image, T step, std::int32_t) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height || image.channels < 1) return;
    for (std::int32_t k = 0; k < image.channels; ++k) {
        image.data[tessyl::element_index(image, x, y, k)] += step;
    }
}

}  // namespace launcher_test

extern "C" LAUNCHER_TEST_KERNEL void _cudatest_kernelr32(tessyl::ZadImageInfoKernel<float> image,
                                                         float step, std::int32_t unused);
