/*
 * Describes one OpenCL device for get_device_info. The index is checked against the OpenCL
 * registry, the device handle is taken from its record, and describe_device calls the lambda once
 * per requested bit. Each field is read with its own device-info query and keeps its DeviceInfo
 * default when that query fails. Bits without a case stay at their defaults.
 */
#include <cstring>
#include <string>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/device_info_frame.h"
#include "core/gpgpu/device_info_pci.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/runtime_opencl.h"

namespace tessyl::opencl {

namespace {

constexpr std::uint32_t kBoardNameAmd = 0x4038;
constexpr std::uint32_t kDeviceName = 0x102B;
constexpr std::uint32_t kHostUnifiedMemory = 0x1035;
constexpr std::uint32_t kGlobalMemSize = 0x101F;

// A device text into a zeroed buffer; false when the device does not answer (or the text does
// not fit).
bool device_text(cl_device_id device, std::uint32_t parameter, std::string& out) {
    // Zeroed, and strnlen bounds the length at the buffer size, so a text the runtime leaves
    // unterminated still ends inside the buffer.
    char buffer[1024] = {};
    if (opencl_runtime::device_info(device, parameter, sizeof buffer, buffer) != 0) return false;
    out.assign(buffer, strnlen(buffer, sizeof buffer));
    return true;
}

}  // namespace

DeviceInfo get_device_info(std::int32_t index, std::uint32_t mask) {
    const bool valid =
        index >= 0 && static_cast<std::size_t>(index) < device_count(DeviceType::OpenCL);
    // opencl_device throws out_of_range outside the list, so the handle is looked up only for an
    // index that passed the check.
    const cl_device_id device = valid ? opencl_device(index).device : nullptr;
    return detail::describe_device(
        detail::kOpenCL, index, mask, valid, [&](std::uint32_t bit, DeviceInfo& info) {
            switch (bit) {
                case DeviceInfoMask::type:
                    info.type = DeviceType::OpenCL;
                    break;
                case DeviceInfoMask::type_name:
                    info.type_name = display_name(DeviceType::OpenCL);
                    break;
                case DeviceInfoMask::name:
                    // The marketing name where the vendor offers one, else the device's own.
                    if (!device_text(device, kBoardNameAmd, info.name))
                        device_text(device, kDeviceName, info.name);
                    break;
                case DeviceInfoMask::host_unified_memory: {
                    // Any nonzero cl_bool counts as true. On a failed query the field keeps its
                    // default.
                    cl_bool unified = CL_FALSE;
                    if (opencl_runtime::device_info(device, kHostUnifiedMemory, sizeof unified,
                                                    &unified) == 0)
                        info.host_unified_memory = unified != CL_FALSE;
                    break;
                }
                case DeviceInfoMask::total_memory: {
                    cl_ulong bytes = 0;
                    // The size arrives as an unsigned 64-bit count and is cast to signed;
                    // total_memory is set only when the query succeeds.
                    if (opencl_runtime::device_info(device, kGlobalMemSize, sizeof bytes, &bytes) ==
                        0)
                        info.total_memory = static_cast<std::int64_t>(bytes);
                    break;
                }
                case DeviceInfoMask::pci_location:
                    // The lambda adapts the runtime query to opencl_pci_location, which tries the
                    // vendor queries in turn and gives -1 when none answers.
                    info.pci_location = detail::opencl_pci_location(
                        [&](std::uint32_t parameter, std::size_t bytes, void* value) {
                            return opencl_runtime::device_info(device, parameter, bytes, value);
                        });
                    break;
                default:
                    break;  // capability flag false; limits, memory use and readings unknown
            }
        });
}

}  // namespace tessyl::opencl
