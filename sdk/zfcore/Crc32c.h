// CRC-32C (Castagnoli), the checksum of every part of a scan file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/zfcore/export.h"

namespace zf {

// Continues `crc` over `size` bytes; start with 0. crc32c(crc32c(0, a), b) equals the CRC of
// a followed by b. Uses the processor's CRC instruction when it has one.
ZFCORE_API std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t size) noexcept;

}  // namespace zf
