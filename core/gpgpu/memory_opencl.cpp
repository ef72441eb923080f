#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/memory_frame.h"
#include "core/gpgpu/runtime_opencl.h"

namespace tessyl::opencl {

namespace {

cl_mem buffer(const Pointer& record) {
    return static_cast<cl_mem>(record.data);
}

// The current device's handles; the lookup validates the index.
OpenCLDevice& current_device() {
    return opencl_device(get_current_device_id());
}

struct Device {
    static constexpr const detail::Backend& backend = detail::kOpenCL;

    static bool block_size(std::uint64_t count, std::uint64_t elementSize, std::uint64_t& bytes) {
        return detail::multiply(count, elementSize, bytes);
    }
    static cl_context target() { return current_device().context; }
    static std::int32_t allocate(cl_context context, std::uint64_t bytes, void*& data) {
        cl_mem created = nullptr;
        const std::int32_t code = opencl_runtime::create_buffer(context, bytes, created);
        data = created;
        return code;
    }
    static std::int32_t owner(void* data) {
        cl_context context = nullptr;
        if (opencl_runtime::buffer_context(static_cast<cl_mem>(data), context) == CL_SUCCESS) {
            const std::vector<OpenCLDevice>& devices = opencl_devices();
            for (std::size_t i = 0; i < devices.size(); ++i) {
                if (devices[i].context == context) return static_cast<std::int32_t>(i);
            }
        }
        return get_current_device_id();
    }
    static std::int32_t release(void* data) {
        return opencl_runtime::release_buffer(static_cast<cl_mem>(data));
    }
};

}  // namespace

namespace untyped {

Pointer memory_alloc(std::uint64_t count, std::uint64_t elementSize) {
    return detail::allocate_block<Device>(count, elementSize);
}

void copy_data(CopyDirection direction, const Pointer& dst, const Pointer& src,
               std::uint64_t dstOffset, std::uint64_t srcOffset, std::uint64_t count,
               std::uint64_t elementSize) {
    const auto [operation, r] = detail::check_copy_data(Device::backend, direction, dst, src,
                                                        dstOffset, srcOffset, count, elementSize);
    const cl_command_queue queue = current_device().queue;
    std::int32_t code = CL_SUCCESS;
    switch (direction) {
        case CopyDirection::h2d:
            code = opencl_runtime::write(queue, buffer(dst), r.dstOffset, r.bytes,
                                         detail::at(src.data, r.srcOffset));
            break;
        case CopyDirection::d2h:
            code = opencl_runtime::read(queue, buffer(src), r.srcOffset, r.bytes,
                                        detail::at(dst.data, r.dstOffset));
            break;
        case CopyDirection::d2d:
            code = opencl_runtime::copy(queue, buffer(src), buffer(dst), r.srcOffset, r.dstOffset,
                                        r.bytes);
            break;
    }
    detail::park(Device::backend, code);
    synchronize(operation);
}

}  // namespace untyped

void memory_free(Pointer& record) {
    detail::release_block<Device>(record);
}

void synchronize(std::string_view operation) {
    detail::synchronize_device(
        Device::backend, operation, [] { return opencl_runtime::flush(current_device().queue); },
        [] { return opencl_runtime::finish(current_device().queue); });
}

}  // namespace tessyl::opencl
