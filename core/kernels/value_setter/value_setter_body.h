// The value setter's per-pixel body, written once for every form of the kernel: the host
// compilers build it into the CPU form and the tests, nvcc into the CUDA kernels.
//
// value_setter(image, value, x, y), for one position of a launch over (image.width,
// image.height):
//   - does nothing unless 0 <= x < image.width and 0 <= y < image.height, and nothing when
//     image.channels < 1;
//   - otherwise writes `value` into the image.channels consecutive elements of pixel (x, y),
//     element_index(image, x, y, k) for k = 0 ... channels - 1, and touches nothing else (row
//     padding, other pixels and other slices keep their values).
// A negative position is outside the image too: a CUDA launch so large that a global thread
// index does not fit 32 bits reaches the body as one, and must not write anywhere.
#pragma once

#include <cstdint>

#include "core/image/ZadImageInfoKernel.h"

namespace tessyl {

template <typename T>
TESSYL_HOST_DEVICE inline void value_setter(const ZadImageInfoKernel<T>& image, T value,
                                            std::int32_t x, std::int32_t y) {
    if (x < 0 || y < 0 || x >= image.width || y >= image.height || image.channels < 1) return;
    T* pixel = image.data + element_index(image, x, y, 0);
    // Three interleaved channels (colour images such as the panorama) are the common case: with
    // the count known the stores come straight, where the loop over a run-time count costs the
    // CPU form, which runs this for every pixel, several times the instructions.
    if (image.channels == 3) {
        pixel[0] = value;
        pixel[1] = value;
        pixel[2] = value;
        return;
    }
    T* const end = pixel + image.channels;
    do {
        *pixel = value;
    } while (++pixel != end);
}

}  // namespace tessyl
