#include "core/gpgpu/backend.h"

namespace tessyl::detail {

namespace {

const char* cpu_raw_name(std::int32_t code) {
    switch (code) {
        case 0:
            return "CPU_SUCCESS";
        case 1:
            return "CPU_BAD_ALLOC";
        case 2:
            return "CPU_INVALID_DEVICE";
        case 3:
            return "CPU_INVALID_VALUE";
        default:
            return "CPU_UNKNOWN_ERROR";
    }
}

}  // namespace

constinit const Backend kCpu{DeviceType::CPU, 2,      1, 3, 0, &ThreadSettings::cpu,
                             &cpu_raw_name,   nullptr};

}  // namespace tessyl::detail
