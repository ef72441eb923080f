/*
 * Describes one CUDA device for get_device_info. The index is checked against the CUDA registry
 * and mapped to its runtime ordinal, then describe_device calls the lambda once per requested bit
 * in bit order. Property-backed fields query the CUDA runtime each time they are asked for, and
 * NVML-backed fields read through NVMLUtilsCore after touching its instance. Any field whose query
 * fails keeps its DeviceInfo default.
 */
#include <cstdint>
#include <limits>

#include "core/gpgpu/device_info_frame.h"
#include "core/gpgpu/device_info_pci.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/runtime_cuda.h"
#include "core/monitor/NVMLUtilsCore.h"

namespace tessyl::cuda {

namespace {

// Launch-grid limits reported for every CUDA device.
constexpr std::int64_t kLimitX = 65536;
constexpr std::int64_t kLimitY = 32768;

// Every field that needs the properties asks for them itself, so one failing query costs
// only that field.
bool properties(std::int32_t ordinal, cuda_runtime::DeviceProperties& out) {
    // Status 0 is success; on any other status the caller ignores `out`, so the field being filled
    // stays at its default.
    return cuda_runtime::device_properties(ordinal, out) == 0;
}

// NVML's free bytes of the device, or -1.
std::int64_t free_bytes(std::int32_t ordinal) {
    // Starts NVML through its instance before the reading can fail, like every NVML-backed field
    // here.
    NVMLUtilsCore::instance();
    std::uint64_t bytes = 0;
    if (!NVMLUtilsCore::getFreeMemory(ordinal, &bytes)) return -1;
    // Clamps the unsigned count to the int64 maximum, so a huge count cannot turn negative and be
    // mistaken for the -1 failure value.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(bytes < kMax ? bytes : kMax);
}

// One NVML reading into `field`, which keeps its default when the reading fails.
template <class Read>
void reading(float& field, Read&& read) {
    NVMLUtilsCore::instance();
    float value = 0.0f;
    // `value` reaches `field` only when the read succeeds, so a failed reading leaves the
    // DeviceInfo default in place.
    if (read(&value)) field = value;
}

}  // namespace

DeviceInfo get_device_info(std::int32_t index, std::uint32_t mask) {
    // An index is valid only inside the CUDA registry, which stays empty until
    // cuda::initialize_device has filled it.
    const bool valid =
        index >= 0 && static_cast<std::size_t>(index) < device_count(DeviceType::CUDA);
    // cuda_device throws out_of_range outside the list, so it is called only for an index that
    // passed the check above.
    const std::int32_t ordinal = valid ? cuda_device(index) : -1;
    return detail::describe_device(
        detail::kCuda, index, mask, valid, [&](std::uint32_t bit, DeviceInfo& info) {
            // Declared inside the lambda, so each asked bit makes its own property query and one
            // failure costs only that field.
            cuda_runtime::DeviceProperties props;
            switch (bit) {
                case DeviceInfoMask::type:
                    info.type = DeviceType::CUDA;
                    break;
                case DeviceInfoMask::type_name:
                    info.type_name = display_name(DeviceType::CUDA);
                    break;
                case DeviceInfoMask::name:
                    if (properties(ordinal, props)) info.name = props.name;
                    break;
                case DeviceInfoMask::capability_flag:
                    // Set for any valid CUDA device without asking the runtime.
                    info.capability_flag = true;
                    break;
                case DeviceInfoMask::limit_x:
                    info.limit_x = kLimitX;
                    break;
                case DeviceInfoMask::limit_y:
                    info.limit_y = kLimitY;
                    break;
                case DeviceInfoMask::free_memory:
                    info.free_memory = free_bytes(ordinal);
                    break;
                case DeviceInfoMask::used_memory: {
                    // Like every NVML-backed field, this one starts NVML before anything of
                    // it can fail.
                    NVMLUtilsCore::instance();
                    if (!properties(ordinal, props)) break;
                    // Example: a total of 8 GiB with 6 GiB free gives 2 GiB used. A failed free
                    // reading (-1) leaves used_memory at its default rather than reporting the
                    // whole total as used.
                    const std::int64_t free = free_bytes(ordinal);
                    if (free < 0) break;
                    // NVML may count more free memory than the runtime's total: nothing used.
                    info.used_memory = props.total_memory > free ? props.total_memory - free : 0;
                    break;
                }
                case DeviceInfoMask::total_memory:
                    if (properties(ordinal, props)) info.total_memory = props.total_memory;
                    break;
                case DeviceInfoMask::temperature:
                    reading(info.temperature,
                            [&](float* v) { return NVMLUtilsCore::getTemperature(ordinal, v); });
                    break;
                case DeviceInfoMask::shutdown_temperature:
                    reading(info.shutdown_temperature, [&](float* v) {
                        // Shutdown and slowdown use the same thresholds call, each passing null
                        // for the other output, so each bit makes its own reading.
                        return NVMLUtilsCore::getTemperatureThresholds(ordinal, v, nullptr);
                    });
                    break;
                case DeviceInfoMask::slowdown_temperature:
                    reading(info.slowdown_temperature, [&](float* v) {
                        return NVMLUtilsCore::getTemperatureThresholds(ordinal, nullptr, v);
                    });
                    break;
                case DeviceInfoMask::fan_speed:
                    reading(info.fan_speed,
                            [&](float* v) { return NVMLUtilsCore::getFanSpeed(ordinal, v); });
                    break;
                case DeviceInfoMask::utilization:
                    reading(info.utilization,
                            [&](float* v) { return NVMLUtilsCore::getUtilization(ordinal, v); });
                    break;
                case DeviceInfoMask::pci_location:
                    // Example: pci_bus 3 and pci_device 0 give the location 3000000.
                    if (properties(ordinal, props))
                        info.pci_location =
                            detail::compose_pci_location(props.pci_bus, props.pci_device);
                    break;
                default:
                    break;  // no host-unified memory
            }
        });
}

}  // namespace tessyl::cuda
