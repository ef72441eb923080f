/*
 * Connects the CUDA backend to the device lists. select_device maps a registry index to its
 * runtime ordinal before setting it, and initialize_device enumerates the ordinals and their
 * memory totals through the shared enumeration step.
 */
#include "core/gpgpu/devices_internal.h"
#include "core/gpgpu/runtime_cuda.h"

namespace tessyl {

namespace cuda_runtime {

std::int32_t select_device(std::int32_t index) {
    return set_device(cuda_device(index));
}

}  // namespace cuda_runtime

namespace cuda {

std::int32_t initialize_device() {
    const detail::Backend& b = detail::kCuda;
    return detail::initialize_devices(b, [&](std::vector<MemoryPoolInfo>& entries) {
        std::int32_t count = 0;
        detail::park(b, cuda_runtime::device_count(count));
        detail::check(b, detail::kInitialize);
        std::vector<std::int32_t> ordinals;
        for (std::int32_t ordinal = 0; ordinal < count; ++ordinal) {
            std::int64_t total = 0;
            detail::park(b, cuda_runtime::total_memory(ordinal, total));
            detail::check(b, detail::kInitialize);
            ordinals.push_back(ordinal);
            entries.emplace_back(total, detail::kDeviceFraction);
        }
        // The ordinal list is replaced only after every device has answered. A failing check
        // throws first and leaves both the ordinal list and the registry as they were.
        cuda_devices() = std::move(ordinals);
    });
}

}  // namespace cuda

}  // namespace tessyl
