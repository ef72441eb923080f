// The description of one device, filled field by field as a request mask asks. A field not
// asked for, or not obtainable, keeps its default, which marks it as missing.
#pragma once

#include <cstdint>
#include <string>

#include "core/gpgpu/DeviceType.h"

namespace tessyl {

struct DeviceInfo {
    DeviceType type = DeviceType::None;
    std::string type_name;
    std::string name;
    bool host_unified_memory = false;
    bool capability_flag = false;
    std::int64_t limit_x = -1;
    std::int64_t limit_y = -1;
    std::int64_t free_memory = -1;   // bytes
    std::int64_t used_memory = -1;   // bytes
    std::int64_t total_memory = -1;  // bytes
    float temperature = -1.0f;
    float shutdown_temperature = -1.0f;
    float slowdown_temperature = -1.0f;
    float fan_speed = -1.0f;
    float utilization = -1.0f;
    std::int32_t pci_location = -1;  // bus * 1000000 + device
    std::int32_t index = -1;         // the asked index, once the request succeeded
};

// One bit per field of DeviceInfo, in field order.
namespace DeviceInfoMask {
inline constexpr std::uint32_t type = 0x0001;
inline constexpr std::uint32_t type_name = 0x0002;
inline constexpr std::uint32_t name = 0x0004;
inline constexpr std::uint32_t host_unified_memory = 0x0008;
inline constexpr std::uint32_t capability_flag = 0x0010;
inline constexpr std::uint32_t limit_x = 0x0020;
inline constexpr std::uint32_t limit_y = 0x0040;
inline constexpr std::uint32_t free_memory = 0x0080;
inline constexpr std::uint32_t used_memory = 0x0100;
inline constexpr std::uint32_t total_memory = 0x0200;
inline constexpr std::uint32_t temperature = 0x0400;
inline constexpr std::uint32_t shutdown_temperature = 0x0800;
inline constexpr std::uint32_t slowdown_temperature = 0x1000;
inline constexpr std::uint32_t fan_speed = 0x2000;
inline constexpr std::uint32_t utilization = 0x4000;
inline constexpr std::uint32_t pci_location = 0x8000;
}  // namespace DeviceInfoMask

namespace cpu {
// Any index from 0 up describes the one host processor; a negative index fails with the
// backend's invalid-device code under "get_device_info".
DeviceInfo get_device_info(std::int32_t index, std::uint32_t mask);
}  // namespace cpu

namespace cuda {
// Index: a CUDA device of the registry. Names and memory come from the runtime's device
// properties, the health readings from NVML; each asked field is queried on its own. Every
// field NVML takes part in (free and used memory, the readings) starts NVML first, whatever
// fails after.
DeviceInfo get_device_info(std::int32_t index, std::uint32_t mask);
}  // namespace cuda

namespace opencl {
// Index: an OpenCL device of the registry, described through device queries.
DeviceInfo get_device_info(std::int32_t index, std::uint32_t mask);
}  // namespace opencl

}  // namespace tessyl
