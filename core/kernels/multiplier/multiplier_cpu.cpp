/*
 * Instantiates the CPU multiplier for each element type, handing both images and op to the shared
 * pairwise driver; the trailing integer is ignored.
 */
#include "core/kernels/multiplier/multiplier_cpu.h"

#include "core/kernels/cpu_pairwise.h"

namespace tessyl {

template <typename T>
void cpu_multiplier(ZadImageEx<T> a, ZadImageEx<T> b, char op, std::int32_t) {
    // The first string names the error context; the second is the kernel name prefix.
    detail::cpu_combine<_cpumultiplier_kernel<T>>("cpu_multiplier", "cpumultiplier", a, b, op);
}

#define TESSYL_INSTANTIATE(type, suffix) \
    template void cpu_multiplier<type>(ZadImageEx<type>, ZadImageEx<type>, char, std::int32_t);
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_INSTANTIATE)
#undef TESSYL_INSTANTIATE

}  // namespace tessyl
