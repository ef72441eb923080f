// The adder's per-pixel body, written once for every form of the kernel (host compilers for the
// CPU side and the tests, nvcc for the CUDA kernels), together with what the multiplier shares
// with it: the element arithmetic and the walk over one pixel of two images with their no-data
// values.
//
// adder(a, b, op, x, y), for one position of a launch over (b.width, b.height); a is written,
// b only read:
//   - does nothing unless 0 <= x < b.width and 0 <= y < b.height: the bounds are b's alone, a
//     must cover the same pixels;
//   - for each channel k = 0 ... b.channels - 1 (none when b.channels < 1), with ea element
//     (x, y, k) of a and eb element (x, y, k) of b, each addressed with its own image's offset,
//     pitch and channels:
//       ea == a.nodata            -> a.nodata      (b is not read at all)
//       eb == b.nodata            -> a.nodata
//       op == 1                   -> ea - eb
//       any other op              -> ea + eb
//     and the result is stored into ea's place: every channel visited is written, a no-data
//     result included.
// No-data tests are plain equality of the element type, so a NaN no-data value matches nothing
// and NaN elements are added like any other. Arithmetic (see element_math): 8- and 16-bit
// operands are computed as int32 and the result converted back, so every integer result wraps
// around modulo the element type's range (i8 127 + 1 gives -128, u32 3 - 5 gives 4294967294);
// floating point is IEEE.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/image/ZadImageInfoKernel.h"

namespace tessyl {

namespace element_math {

// The type an operation on elements of type T is computed in: the 8- and 16-bit integers
// widened to int32, every other type as it is.
template <typename T>
using Wide = std::conditional_t<std::is_integral_v<T> && (sizeof(T) < 4), std::int32_t, T>;

// Integer sums, differences and products wrap around instead of overflowing (overflow of a
// signed type would be undefined): they are computed on the unsigned type of Wide<T>'s width,
// whose arithmetic is modular, and converted back to Wide<T> and then T, conversions that are
// modular too. Wide<T> is never narrower than int, so its unsigned operands are not promoted
// back to a signed type on the way. Floating-point operands are used as they are.
enum class Ring { plus, minus, times };

template <typename W, bool = std::is_integral_v<W>>
struct ModularType {
    using type = std::make_unsigned_t<W>;
};

template <typename W>
struct ModularType<W, false> {
    using type = W;
};

template <Ring operation, typename T>
TESSYL_HOST_DEVICE inline T modular(T a, T b) {
    using W = Wide<T>;
    using U = typename ModularType<W>::type;
    const U ua = static_cast<U>(static_cast<W>(a));
    const U ub = static_cast<U>(static_cast<W>(b));
    U result;
    if constexpr (operation == Ring::plus)
        result = ua + ub;
    else if constexpr (operation == Ring::minus)
        result = ua - ub;
    else
        result = ua * ub;
    return static_cast<T>(static_cast<W>(result));
}

// a / b, truncated toward zero for integers and correctly rounded for floating point. Integer
// division has two cases that would fault or be undefined: by zero, which gives `nodata` (the
// result is missing), and the most negative value by -1, which wraps around to itself as the
// other operations do.
template <typename T>
TESSYL_HOST_DEVICE inline T quotient(T a, T b, T nodata) {
    if constexpr (std::is_floating_point_v<T>) {
        return a / b;
    } else {
        using W = Wide<T>;
        const W wa = static_cast<W>(a);
        const W wb = static_cast<W>(b);
        if (wb == 0) return nodata;
        if constexpr (std::is_signed_v<W>) {
            if (wb == -1) return modular<Ring::minus>(T{0}, a);
        }
        return static_cast<T>(wa / wb);
    }
}

// The operations of the adder and the multiplier: (ea, eb, a's no-data value) -> result.
template <Ring operation>
struct Modular {
    template <typename T>
    TESSYL_HOST_DEVICE T operator()(T a, T b, T) const {
        return modular<operation>(a, b);
    }
};

using Add = Modular<Ring::plus>;
using Subtract = Modular<Ring::minus>;
using Multiply = Modular<Ring::times>;

struct Divide {
    template <typename T>
    TESSYL_HOST_DEVICE T operator()(T a, T b, T nodata) const {
        return quotient(a, b, nodata);
    }
};

// The walk the adder and the multiplier share: bounds from b, the no-data rule, the result of
// `combine(ea, eb, a.nodata)` stored into a. a and b may be the same image (each element is
// read before it is written), but must not overlap otherwise.
template <typename T, typename Combine>
TESSYL_HOST_DEVICE inline void combine_pixel(const ZadImageInfoKernel<T>& a,
                                             const ZadImageInfoKernel<T>& b, std::int32_t x,
                                             std::int32_t y, Combine combine) {
    if (x < 0 || y < 0 || x >= b.width || y >= b.height) return;
    // The pixel's first element on each side; its channels follow one by one.
    T* const pa = a.data + element_index(a, x, y, 0);
    const T* const pb = b.data + element_index(b, x, y, 0);
    for (std::int32_t k = 0; k < b.channels; ++k) {
        const T va = pa[k];
        T result = a.nodata;
        if (!(va == a.nodata)) {
            const T vb = pb[k];
            if (!(vb == b.nodata)) result = combine(va, vb, a.nodata);
        }
        pa[k] = result;
    }
}

}  // namespace element_math

template <typename T>
TESSYL_HOST_DEVICE inline void adder(const ZadImageInfoKernel<T>& a, const ZadImageInfoKernel<T>& b,
                                     char op, std::int32_t x, std::int32_t y) {
    if (op == 1)
        element_math::combine_pixel(a, b, x, y, element_math::Subtract{});
    else
        element_math::combine_pixel(a, b, x, y, element_math::Add{});
}

}  // namespace tessyl
