// One block of memory on one device type: a plain value that names the block and owns nothing.
#pragma once

#include <cstdint>

#include "core/gpgpu/DeviceType.h"

namespace tessyl {

// Whoever allocated the block frees it once through the memory_free of its `type`, which empties
// the record. Copies of a record name the same block; they are not owners of their own.
struct Pointer {
    DeviceType type = DeviceType::None;
    std::uint64_t size = 0;  // bytes as allocated; 0 when the record holds nothing
    void* data = nullptr;    // host address, device address or buffer handle, by `type`

    bool empty() const noexcept { return data == nullptr; }
};

}  // namespace tessyl
