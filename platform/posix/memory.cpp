#include <stdlib.h>
#include <sys/mman.h>

#include "platform/memory.h"

namespace platform {

namespace {

// Blocks this large are images and the like, filled and then written in any order (a panorama
// is painted column by column): on 2 MiB pages their first touch costs a fault per 2 MiB rather
// than per 4 KiB, and scattered writes stay within the address translation cache.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugeBlock = 16 * kHugePage;

}  // namespace

void* aligned_alloc(std::size_t size, std::size_t alignment) noexcept {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);  // posix_memalign's minimum
    const bool huge = size >= kHugeBlock && alignment < kHugePage;
    if (huge) alignment = kHugePage;
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    // Advice only: where the system keeps huge pages off, the block is used as it is.
    if (huge) (void)madvise(block, size - size % kHugePage, MADV_HUGEPAGE);
#endif
    return block;
}

void aligned_free(void* block) noexcept {
    free(block);
}

}  // namespace platform
