#include "core/gpgpu/device_info_frame.h"

namespace tessyl::cpu {

DeviceInfo get_device_info(std::int32_t index, std::uint32_t mask) {
    // Host memory is not metered, so the CPU reports no total (and the registry entry built
    // from it stays unlimited).
    return detail::describe_device(
        detail::kCpu, index, mask, index >= 0, [](std::uint32_t bit, DeviceInfo& info) {
            switch (bit) {
                case DeviceInfoMask::type:
                    info.type = DeviceType::CPU;
                    break;
                case DeviceInfoMask::type_name:
                    info.type_name = display_name(DeviceType::CPU);
                    break;
                default:
                    break;  // name empty, flags false, the rest not available
            }
        });
}

}  // namespace tessyl::cpu
