// Aligned host allocation.
#pragma once

#include <cstddef>

namespace platform {

// `size` bytes aligned to `alignment` (a power of two); null on failure.
void* aligned_alloc(std::size_t size, std::size_t alignment) noexcept;
void aligned_free(void* block) noexcept;

}  // namespace platform
