// The transposer's per-pixel body, written once for every form of the kernel (host compilers for
// the tests, nvcc for the CUDA kernels).
//
// transposer(src, dst, x, y), for one position of a launch over (dst.width, dst.height):
//   - does nothing unless 0 <= x < dst.width and 0 <= y < dst.height, and nothing when
//     dst.channels < 1: the bounds are dst's alone;
//   - otherwise pixel (x, y) of dst takes pixel (y, x) of src (column y, row x), channel by
//     channel for k = 0 ... dst.channels - 1: dst element offset + pitch * y + channels * x + k
//     gets src element offset + pitch * x + channels * y + k, each image addressed with its own
//     offset, pitch and channels. No-data values are copied like any other.
// src must have at least dst.height columns, dst.width rows and dst.channels channels; its
// width, height and no-data value are not read. src and dst must not share elements.
#pragma once

#include <cstdint>

#include "core/image/ZadImageInfoKernel.h"

namespace tessyl {

template <typename T>
TESSYL_HOST_DEVICE inline void transposer(const ZadImageInfoKernel<T>& src,
                                          const ZadImageInfoKernel<T>& dst, std::int32_t x,
                                          std::int32_t y) {
    if (x < 0 || y < 0 || x >= dst.width || y >= dst.height || dst.channels < 1) return;
    T* const to = dst.data + element_index(dst, x, y, 0);
    const T* const from = src.data + element_index(src, y, x, 0);
    for (std::int32_t k = 0; k < dst.channels; ++k) to[k] = from[k];
}

}  // namespace tessyl
