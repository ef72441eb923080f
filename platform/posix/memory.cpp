#include <stdlib.h>

#include "platform/memory.h"

namespace platform {

void* aligned_alloc(std::size_t size, std::size_t alignment) noexcept {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);  // posix_memalign's minimum
    void* block = nullptr;
    if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
    return block;
}

void aligned_free(void* block) noexcept {
    free(block);
}

}  // namespace platform
