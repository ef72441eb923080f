#include "core/gpgpu/devices.h"

#include <stdexcept>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices_internal.h"
#include "core/monitor/NVMLUtilsCore.h"

namespace tessyl {

namespace {

struct DeviceLists {
    // Built after the NVML instance's holder, which builds the default log sink before itself,
    // so that at unload the lists go first, then NVML shuts down, then the sink goes: the
    // start-up logs, releasing devices may, and so may NVML's shutdown.
    DeviceLists() { NVMLUtilsCore::prepare(); }
    ~DeviceLists() {
        for (OpenCLDevice& device : opencl) device.release();
    }

    std::vector<MemoryPoolInfo> cpuRegistry;
    std::vector<MemoryPoolInfo> cudaRegistry;
    std::vector<MemoryPoolInfo> openclRegistry;
    std::vector<std::int32_t> cuda;
    std::vector<OpenCLDevice> opencl;
};

DeviceLists& lists() {
    static DeviceLists instance;
    return instance;
}

template <class List>
auto& checked_at(List& list, std::int32_t index) {
    if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    return list[static_cast<std::size_t>(index)];
}

// The start-up step, in the same translation unit as the accessors so that every program that
// reaches the device layer runs it while loading.
[[maybe_unused]] const bool g_started = [] {
    build_cpu_registry();
    return true;
}();

}  // namespace

std::vector<MemoryPoolInfo>& device_registry(DeviceType type) {
    DeviceLists& l = lists();
    switch (type) {
        case DeviceType::CPU:
            return l.cpuRegistry;
        case DeviceType::CUDA:
            return l.cudaRegistry;
        case DeviceType::OpenCL:
            return l.openclRegistry;
        default:
            break;
    }
    throw std::runtime_error("GPGPU - Invalid select");
}

std::vector<std::int32_t>& cuda_devices() {
    return lists().cuda;
}

std::vector<OpenCLDevice>& opencl_devices() {
    return lists().opencl;
}

MemoryPoolInfo& registry_entry(DeviceType type, std::int32_t index) {
    return checked_at(device_registry(type), index);
}

std::int32_t cuda_device(std::int32_t index) {
    return checked_at(cuda_devices(), index);
}

OpenCLDevice& opencl_device(std::int32_t index) {
    return checked_at(opencl_devices(), index);
}

std::size_t device_count(DeviceType type) {
    return device_registry(type).size();
}

namespace detail {

void set_current_device_id(const Backend& b, std::int32_t index) {
    const std::size_t count = device_count(b.type);
    if (index < -1 || (index >= 0 && static_cast<std::size_t>(index) >= count)) {
        fail_invalid_device(b, "set_current_device_id");
    }
    if (index >= 0 && b.select_device != nullptr) {
        park(b, b.select_device(index));
        check(b, "set_current_device_id");
    }
    settings(b).device_id = index;
}

std::mutex& enumeration_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace detail

}  // namespace tessyl

// Referenced from the link line of every program that links the library, so that this
// translation unit, and with it the start-up step, is never left out.
extern "C" void tessyl_device_registry_anchor() {}
