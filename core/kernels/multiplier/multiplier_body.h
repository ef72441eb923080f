// The multiplier's per-pixel body, written once for every form of the kernel (host compilers for
// the CPU side and the tests, nvcc for the CUDA kernels).
//
// multiplier(a, b, op, x, y) is the adder (adder_body.h) with another operation: the same
// bounds (b's), the same channels (b's), the same no-data rule (a's no-data read first, b read
// only when ea is not a's no-data, either no-data gives a.nodata), the result stored into a;
//       op == 1                   -> ea / eb
//       any other op              -> ea * eb
// Products wrap modulo the element type's range (8- and 16-bit operands computed as int32, so
// u8 200 * 2 gives 144). Integer quotients truncate toward zero; an integer division by an eb
// of 0 (one that is not b's no-data) gives a.nodata, and the most negative value divided by -1
// wraps to itself. Floating-point division is IEEE (x / 0 gives an infinity or NaN).
#pragma once

#include <cstdint>

#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/adder/adder_body.h"

namespace tessyl {

template <typename T>
TESSYL_HOST_DEVICE inline void multiplier(const ZadImageInfoKernel<T>& a,
                                          const ZadImageInfoKernel<T>& b, char op, std::int32_t x,
                                          std::int32_t y) {
    if (op == 1)
        element_math::combine_pixel(a, b, x, y, element_math::Divide{});
    else
        element_math::combine_pixel(a, b, x, y, element_math::Multiply{});
}

}  // namespace tessyl
