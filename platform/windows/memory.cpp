#include <malloc.h>

#include "platform/memory.h"

namespace platform {

// A block even for no bytes, as on POSIX: null means only failure.
void* aligned_alloc(std::size_t size, std::size_t alignment) noexcept {
    return _aligned_malloc(size == 0 ? 1 : size, alignment);
}

void aligned_free(void* block) noexcept {
    _aligned_free(block);
}

}  // namespace platform
