/*
 * Runs the transposer on the CPU for each element type. It first checks that src covers dst's
 * transposed extent and that the two images share no elements, because the body reads src while
 * writing dst.
 */
#include "core/kernels/transposer/transposer_cpu.h"

#include "core/kernels/cpu_pairwise.h"

namespace tessyl {

namespace {

// Whether two images of one block reach common elements: their spans from the first element
// to one past the last.
template <typename T>
bool share_elements(const ZadImageEx<T>& p, const ZadImageEx<T>& q) {
    // Images without storage, or in different storage blocks, are treated as disjoint.
    if (p.storage.data == nullptr || p.storage.data != q.storage.data) return false;
    const auto end = [](const ZadImageEx<T>& i) {
        const std::int64_t rows = static_cast<std::int64_t>(i.slices) * i.height;
        if (rows < 1 || i.width < 1 || i.channels < 1) return i.offset;
        // The span ends one row's width times channels past the last row's start: for 2 slices of
        // 3 rows, pitch 40, width 10, 3 channels and offset 0, it ends at 5*40+30 = 230.
        return i.offset + (rows - 1) * i.pitch + static_cast<std::int64_t>(i.width) * i.channels;
    };
    // The spans are half-open, so spans that only touch do not count as sharing.
    return p.offset < end(q) && q.offset < end(p);
}

}  // namespace

template <typename T>
void cpu_transposer(ZadImageEx<T> src, ZadImageEx<T> dst, std::int32_t) {
    const bool separate = !share_elements(src, dst);
    const bool fits = src.width >= dst.height && src.height >= dst.width &&
                      src.channels >= dst.channels && separate;
    detail::cpu_pairwise<_cputransposer_kernel<T>>("cpu_transposer", "cputransposer", src, dst,
                                                   fits, dst.width, dst.height);
}

#define TESSYL_INSTANTIATE(type, suffix) \
    template void cpu_transposer<type>(ZadImageEx<type>, ZadImageEx<type>, std::int32_t);
TESSYL_FOR_EACH_ELEMENT_TYPE(TESSYL_INSTANTIATE)
#undef TESSYL_INSTANTIATE

}  // namespace tessyl
