/*
 * Manages the handles of OpenCL device records and fills the OpenCL device list. Each found device
 * gets a context, then a command queue, then its global memory size, and each step is checked at
 * once, so a failure throws under initialize_device. Records are built in a local list and moved
 * into the process-wide list only at the end. A failure therefore releases the handles made so far
 * through the records' destructors and leaves the lists empty.
 */
#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices_internal.h"
#include "core/gpgpu/runtime_opencl.h"

namespace tessyl {

OpenCLDevice& OpenCLDevice::operator=(OpenCLDevice&& other) noexcept {
    if (this != &other) {
        // Frees this record's own handles first. The move constructor arrives here with every
        // member null, so nothing is released in that case.
        release();
        platform = other.platform;
        device = other.device;
        context = other.context;
        queue = other.queue;
        // Nulling the source means its destructor releases nothing that this record now owns.
        other.platform = nullptr;
        other.device = nullptr;
        other.context = nullptr;
        other.queue = nullptr;
    }
    return *this;
}

void OpenCLDevice::release() noexcept {
    if (context != nullptr) opencl_runtime::release_context(context);
    if (queue != nullptr) opencl_runtime::release_queue(queue);
    // Forgetting every handle makes a second release do nothing, such as the destructor running
    // after DeviceLists' explicit release.
    platform = nullptr;
    device = nullptr;
    context = nullptr;
    queue = nullptr;
}

namespace opencl {

std::int32_t initialize_device() {
    const detail::Backend& b = detail::kOpenCL;
    return detail::initialize_devices(b, [&](std::vector<MemoryPoolInfo>& entries) {
        std::vector<opencl_runtime::FoundDevice> found;
        detail::park(b, opencl_runtime::find_devices(found));
        detail::check(b, detail::kInitialize);
        std::vector<OpenCLDevice> records;
        for (const opencl_runtime::FoundDevice& f : found) {
            cl_context context = nullptr;
            detail::park(b, opencl_runtime::create_context(f.platform, f.device, context));
            detail::check(b, detail::kInitialize);
            // The record owns the context from here on, also if a later step fails.
            OpenCLDevice record(f.platform, f.device, context, nullptr);
            detail::park(b, opencl_runtime::create_queue(context, f.device, record.queue));
            detail::check(b, detail::kInitialize);
            std::int64_t total = 0;
            detail::park(b, opencl_runtime::global_memory(f.device, total));
            detail::check(b, detail::kInitialize);
            // Moved into the local list; if a later device fails, the records in the vector
            // release their handles as the stack unwinds.
            records.push_back(std::move(record));
            entries.emplace_back(total, detail::kDeviceFraction);
        }
        opencl_devices() = std::move(records);
    });
}

}  // namespace opencl

}  // namespace tessyl
