// The multiplier on the CPU: a (written) times or divided by b (read), element by element, slice by
// slice, with the no-data rule of the multiplier's body (multiplier_body.h): op 1 divides, any
// other op multiplies.
//
// Each launch covers b's width and height. a must be at least as wide and high as b and have
// at least b's channels, and both as many slices; otherwise "cpu_multiplier - Invalid input".
// Both images must be CPU images ("GPGPU - Invalid call").
#pragma once

#include <cstdint>

#include "core/image/ZadImageEx.h"
#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/element_types.h"
#include "core/kernels/multiplier/multiplier_body.h"

namespace tessyl {

template <typename T>
void cpu_multiplier(ZadImageEx<T> a, ZadImageEx<T> b, char op, std::int32_t unused = 0);

// The CPU kernel "_cpumultiplier_kernel" + element suffix.
template <typename T>
void _cpumultiplier_kernel(ZadImageInfoKernel<T> a, ZadImageInfoKernel<T> b, char op,
                           std::int32_t x, std::int32_t y, std::int32_t, std::int32_t,
                           std::int32_t) {
    multiplier(a, b, op, x, y);
}

#define TESSYL_DECLARE(type, suffix)                                                    \
    extern template void cpu_multiplier<type>(ZadImageEx<type>, ZadImageEx<type>, char, \
                                              std::int32_t);
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_DECLARE)
#undef TESSYL_DECLARE

}  // namespace tessyl
