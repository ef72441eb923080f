// The frame every backend's get_device_info shares: defaults, index validation, one fill step
// per asked bit in bit order, and the index of a successful request.
#pragma once

#include <cstdint>

#include "core/gpgpu/DeviceInfo.h"
#include "core/gpgpu/backend.h"

namespace tessyl::detail {

// `fill(bit, info)` sets the field of one asked bit (or leaves its default).
template <class Fill>
DeviceInfo describe_device(const Backend& b, std::int32_t index, std::uint32_t mask,
                           bool indexValid, Fill&& fill) {
    DeviceInfo info;
    if (!indexValid) fail_invalid_device(b, "get_device_info");
    for (std::uint32_t bit = DeviceInfoMask::type; bit <= DeviceInfoMask::pci_location; bit <<= 1) {
        if ((mask & bit) != 0) fill(bit, info);
    }
    info.index = index;
    return info;
}

}  // namespace tessyl::detail
