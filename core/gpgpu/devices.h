// The device model: per backend a registry of memory budgets (entry i meters device i), the
// CUDA ordinals and OpenCL handles of the devices, and each thread's current device.
//
// The lists are process-wide and live from the library's start-up (which gives the CPU
// registry its one entry) until unload. The CUDA and OpenCL lists stay empty until a host calls
// that backend's initialize_device; fill them before other threads use the backend, as they are
// read without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/gpgpu/DeviceType.h"
#include "core/gpgpu/backend.h"
#include "core/image/MemoryPoolInfo.h"

namespace tessyl {

struct OpenCLDevice;  // core/gpgpu/OpenCLDevice.h

// The registry of a backend; std::runtime_error "GPGPU - Invalid select" for other types.
std::vector<MemoryPoolInfo>& device_registry(DeviceType type);
// Element i: the CUDA runtime ordinal of CUDA device i.
std::vector<std::int32_t>& cuda_devices();
// Element i: the handles of OpenCL device i.
std::vector<OpenCLDevice>& opencl_devices();

// Index-validated reads: std::out_of_range "invalid vector subscript" outside the list.
MemoryPoolInfo& registry_entry(DeviceType type, std::int32_t index);
std::int32_t cuda_device(std::int32_t index);
OpenCLDevice& opencl_device(std::int32_t index);

std::size_t device_count(DeviceType type);

// Gives an empty CPU registry its one entry (total -1: unmetered) and, at CPU verbosity 2 or
// more, logs "[CPU <id>] Initialized 1 device(s).". Runs at start-up; does nothing once filled.
void build_cpu_registry();

// Every backend's get_current_device_id() (the calling thread's device index, -1 for none) and
// set_current_device_id(index), which selects device `index` (or -1, none) for the calling
// thread; an index outside the registry fails with the backend's invalid-device code under
// "set_current_device_id". On CUDA the runtime's current device follows the selection.
#define TESSYL_BACKEND_DEVICE_SELECTION(backend)                 \
    inline std::int32_t get_current_device_id() {                \
        return ::tessyl::detail::settings(backend).device_id;    \
    }                                                            \
    inline void set_current_device_id(std::int32_t index) {      \
        ::tessyl::detail::set_current_device_id(backend, index); \
    }

namespace cpu {
TESSYL_BACKEND_DEVICE_SELECTION(::tessyl::detail::kCpu)
// "[CPU <device_id or *>] " + text + "."; empty for an empty text.
std::string compose_info_message(std::string_view text);
}  // namespace cpu

namespace cuda {
TESSYL_BACKEND_DEVICE_SELECTION(::tessyl::detail::kCuda)
// Enumerates the runtime's devices into cuda_devices and the registry (total = the device's
// global memory, fraction 0.95); returns the number of CUDA devices. Does nothing when the
// devices are already known; runtime failures are reported under "initialize_device".
std::int32_t initialize_device();
}  // namespace cuda

namespace opencl {
TESSYL_BACKEND_DEVICE_SELECTION(::tessyl::detail::kOpenCL)
// The same for every device of every platform the ICD loader offers, each with its own
// context and command queue.
std::int32_t initialize_device();
}  // namespace opencl

}  // namespace tessyl

#undef TESSYL_BACKEND_DEVICE_SELECTION
