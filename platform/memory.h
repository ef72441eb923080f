// Aligned host allocation.
#pragma once

#include <cstddef>

namespace platform {

// `size` bytes aligned to `alignment` (a power of two); null on failure.
void* aligned_alloc(std::size_t size, std::size_t alignment) noexcept;
void aligned_free(void* block) noexcept;

}  // namespace platform

namespace platform {

// Advice for a large block about to be filled front to back: back it with huge pages where the
// system offers them, so that filling it costs a few hundred page faults instead of hundreds of
// thousands. Only whole pages inside [block, block + bytes) are affected; no effect elsewhere.
void advise_huge_pages(void* block, std::size_t bytes) noexcept;

}  // namespace platform
