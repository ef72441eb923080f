// Built in place of runtime_opencl.cpp when the library is configured without the OpenCL ICD
// loader: no device is ever found, so the backend's registry stays empty and every OpenCL
// operation stops at its opening check. The remaining calls are never reached.
#include "core/gpgpu/runtime_opencl.h"

namespace tessyl::opencl_runtime {

std::int32_t find_devices(std::vector<FoundDevice>& out) {
    out.clear();
    // Success with an empty list, so callers see a machine without devices rather than a failure.
    return CL_SUCCESS;
}

std::int32_t create_context(cl_platform_id, cl_device_id, cl_context& out) {
    // Each creating stub nulls its out-parameter, so no handle is ever produced.
    out = nullptr;
    // Each stub fails with the invalid-object code of the object the call acts on: platform for
    // contexts, context for queues, buffers and programs, and queue for transfers and launches.
    return CL_INVALID_PLATFORM;
}
std::int32_t create_queue(cl_context, cl_device_id, cl_command_queue& out) {
    out = nullptr;
    return CL_INVALID_CONTEXT;
}
std::int32_t global_memory(cl_device_id, std::int64_t& bytes) {
    bytes = 0;
    // Zero bytes go with the failure, as the real wrapper gives when its query fails.
    return CL_INVALID_DEVICE;
}
std::int32_t device_info(cl_device_id, std::uint32_t, std::size_t, void*) {
    return CL_INVALID_DEVICE;
}
std::int32_t release_context(cl_context) {
    // Releases fail too, since no handle could have been created.
    return CL_INVALID_CONTEXT;
}
std::int32_t release_queue(cl_command_queue) {
    return CL_INVALID_COMMAND_QUEUE;
}
std::int32_t create_buffer(cl_context, std::uint64_t, cl_mem& out) {
    out = nullptr;
    return CL_INVALID_CONTEXT;
}
std::int32_t release_buffer(cl_mem) {
    return CL_INVALID_MEM_OBJECT;
}
std::int32_t buffer_context(cl_mem, cl_context& out) {
    // buffer_context nulls out before failing, as the real wrapper does before its query.
    out = nullptr;
    return CL_INVALID_MEM_OBJECT;
}
std::int32_t write(cl_command_queue, cl_mem, std::uint64_t, std::uint64_t, const void*) {
    return CL_INVALID_COMMAND_QUEUE;
}
std::int32_t read(cl_command_queue, cl_mem, std::uint64_t, std::uint64_t, void*) {
    return CL_INVALID_COMMAND_QUEUE;
}
std::int32_t copy(cl_command_queue, cl_mem, cl_mem, std::uint64_t, std::uint64_t, std::uint64_t) {
    return CL_INVALID_COMMAND_QUEUE;
}
std::int32_t flush(cl_command_queue) {
    return CL_INVALID_COMMAND_QUEUE;
}
std::int32_t finish(cl_command_queue) {
    return CL_INVALID_COMMAND_QUEUE;
}

std::int32_t create_program(cl_context, const char*, cl_program& out) {
    out = nullptr;
    return CL_INVALID_CONTEXT;
}
std::int32_t build_program(cl_program, cl_device_id) {
    // build_program fails without a program, and build_log then fails the same way with an empty
    // log.
    return CL_INVALID_PROGRAM;
}
std::int32_t build_log(cl_program, cl_device_id, std::string& out) {
    // Clears out, as the real wrapper does before its first query.
    out.clear();
    return CL_INVALID_PROGRAM;
}
std::int32_t release_program(cl_program) {
    return CL_INVALID_PROGRAM;
}
std::int32_t create_kernel(cl_program, const char*, cl_kernel& out) {
    out = nullptr;
    return CL_INVALID_PROGRAM;
}
std::int32_t set_kernel_arg(cl_kernel, std::uint32_t, std::size_t, const void*) {
    return CL_INVALID_KERNEL;
}
std::int32_t enqueue_2d(cl_command_queue, cl_kernel, const std::size_t*, const std::size_t*) {
    return CL_INVALID_COMMAND_QUEUE;
}
std::int32_t release_kernel(cl_kernel) {
    return CL_INVALID_KERNEL;
}

}  // namespace tessyl::opencl_runtime
