// The adder on the CPU: a (written) plus or minus b (read), element by element, slice by slice,
// with the no-data rule of the adder's body (adder_body.h): op 1 subtracts, any other op adds.
//
// Each launch covers b's width and height. a must be at least as wide and high as b and have
// at least b's channels, and both as many slices; otherwise "cpu_adder - Invalid input".
// Both images must be CPU images ("GPGPU - Invalid call").
#pragma once

#include <cstdint>

#include "core/image/ZadImageEx.h"
#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/adder/adder_body.h"
#include "core/kernels/element_types.h"

namespace tessyl {

template <typename T>
void cpu_adder(ZadImageEx<T> a, ZadImageEx<T> b, char op, std::int32_t unused = 0);

// The CPU kernel "_cpuadder_kernel" + element suffix.
template <typename T>
void _cpuadder_kernel(ZadImageInfoKernel<T> a, ZadImageInfoKernel<T> b, char op, std::int32_t x,
                      std::int32_t y, std::int32_t, std::int32_t, std::int32_t) {
    adder(a, b, op, x, y);
}

#define TESSYL_DECLARE(type, suffix) \
    extern template void cpu_adder<type>(ZadImageEx<type>, ZadImageEx<type>, char, std::int32_t);
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_DECLARE)
#undef TESSYL_DECLARE

}  // namespace tessyl
