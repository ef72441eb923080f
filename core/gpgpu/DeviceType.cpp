/*
 * Maps each backend to its display name; None and out-of-range values fall to the empty string.
 */
#include "core/gpgpu/DeviceType.h"

namespace tessyl {

const char* display_name(DeviceType type) noexcept {
    switch (type) {
        case DeviceType::CPU:
            return "CPU";
        case DeviceType::CUDA:
            return "CUDA";
        case DeviceType::OpenCL:
            return "OpenCL";
        default:
            return "";
    }
}

}  // namespace tessyl
