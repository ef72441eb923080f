#include <malloc.h>

#include "platform/memory.h"

namespace platform {

void* aligned_alloc(std::size_t size, std::size_t alignment) noexcept {
    return _aligned_malloc(size, alignment);
}

void aligned_free(void* block) noexcept {
    _aligned_free(block);
}

}  // namespace platform
