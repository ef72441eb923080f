// The transposer on the CPU: per slice, pixel (x, y) of dst takes pixel (y, x) of src with all
// its channels (transposer_body.h), over dst's width and height.
//
// src must have at least dst's height as columns, dst's width as rows and dst's channels, both
// as many slices, and its own storage (in-place transposition is impossible); otherwise
// "cpu_transposer - Invalid input". Both images must be CPU images ("GPGPU - Invalid call").
#pragma once

#include <cstdint>

#include "core/image/ZadImageEx.h"
#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/element_types.h"
#include "core/kernels/transposer/transposer_body.h"

namespace tessyl {

template <typename T>
void cpu_transposer(ZadImageEx<T> src, ZadImageEx<T> dst, std::int32_t unused = 0);

// The CPU kernel "_cputransposer_kernel" + element suffix.
template <typename T>
void _cputransposer_kernel(ZadImageInfoKernel<T> src, ZadImageInfoKernel<T> dst, std::int32_t x,
                           std::int32_t y, std::int32_t, std::int32_t, std::int32_t) {
    transposer(src, dst, x, y);
}

#define TESSYL_DECLARE(type, suffix) \
    extern template void cpu_transposer<type>(ZadImageEx<type>, ZadImageEx<type>, std::int32_t);
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_DECLARE)
#undef TESSYL_DECLARE

}  // namespace tessyl
