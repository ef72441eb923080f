// The steps every backend's initialize_device shares, written once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "core/gpgpu/backend.h"
#include "core/gpgpu/devices.h"

namespace tessyl::detail {

// Serialises the filling of the CUDA and OpenCL lists.
std::mutex& enumeration_mutex();

// The budget of a device found by enumeration: its memory, of which 95 % may be held.
inline constexpr double kDeviceFraction = 0.95;

inline constexpr std::string_view kInitialize = "initialize_device";

// initialize_device of a backend: once, under the enumeration lock, `enumerate(entries)` finds
// the devices, fills its own device list and the budget entries in the same order; the
// registry takes the entries only when the whole enumeration succeeded.
template <class Enumerate>
std::int32_t initialize_devices(const Backend& b, Enumerate&& enumerate) {
    std::lock_guard<std::mutex> guard(enumeration_mutex());
    std::vector<MemoryPoolInfo>& registry = device_registry(b.type);
    if (registry.empty()) {
        std::vector<MemoryPoolInfo> entries;
        enumerate(entries);
        registry = std::move(entries);
    }
    return static_cast<std::int32_t>(registry.size());
}

}  // namespace tessyl::detail
