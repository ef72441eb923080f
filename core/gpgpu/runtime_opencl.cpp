/*
 * Forwards each OpenCL call the device layer needs and returns the API's status unchanged.
 * Discovery asks each list twice, first for its length and then for its entries, and treats a
 * missing platform or a platform without devices as an empty result. Every creating call hands its
 * object back through an out-parameter that is null whenever the status is not success. The
 * handles chain as the signatures require: a context from a found platform and device, then
 * queues, buffers and programs from that context, then kernels from a built program, each released
 * through its own call.
 */
#include "core/gpgpu/runtime_opencl.h"

#include <CL/cl_ext.h>

namespace tessyl::opencl_runtime {

std::int32_t find_devices(std::vector<FoundDevice>& out) {
    out.clear();
    cl_uint platformCount = 0;
    // Asks for the count only; the second call fills the list.
    cl_int code = clGetPlatformIDs(0, nullptr, &platformCount);
    // The loader answers "no platform" with an extension code: that is a machine without
    // devices, not a failure.
    if (code == CL_PLATFORM_NOT_FOUND_KHR || (code == CL_SUCCESS && platformCount == 0)) {
        return CL_SUCCESS;
    }
    if (code != CL_SUCCESS) return code;
    std::vector<cl_platform_id> platforms(platformCount);
    code = clGetPlatformIDs(platformCount, platforms.data(), nullptr);
    if (code != CL_SUCCESS) return code;

    for (cl_platform_id platform : platforms) {
        cl_uint deviceCount = 0;
        code = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &deviceCount);
        // A platform without devices is skipped. Any other failure ends the search and leaves in
        // out the devices of the platforms already visited.
        if (code == CL_DEVICE_NOT_FOUND || (code == CL_SUCCESS && deviceCount == 0)) continue;
        if (code != CL_SUCCESS) return code;
        std::vector<cl_device_id> devices(deviceCount);
        code = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, deviceCount, devices.data(), nullptr);
        if (code != CL_SUCCESS) return code;
        // Devices keep platform order, then each platform's own device order.
        for (cl_device_id device : devices) out.push_back({platform, device});
    }
    return CL_SUCCESS;
}

std::int32_t create_context(cl_platform_id platform, cl_device_id device, cl_context& out) {
    // A zero-terminated property list that names the platform of the context.
    const cl_context_properties properties[] = {
        CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
    cl_int code = CL_SUCCESS;
    out = clCreateContext(properties, 1, &device, nullptr, nullptr, &code);
    if (code != CL_SUCCESS) out = nullptr;
    return code;
}

std::int32_t create_queue(cl_context context, cl_device_id device, cl_command_queue& out) {
    cl_int code = CL_SUCCESS;
    // No queue properties: an in-order queue without profiling.
    out = clCreateCommandQueue(context, device, 0, &code);
    if (code != CL_SUCCESS) out = nullptr;
    return code;
}

std::int32_t global_memory(cl_device_id device, std::int64_t& bytes) {
    cl_ulong size = 0;
    const cl_int code =
        clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof size, &size, nullptr);
    bytes = code == CL_SUCCESS ? static_cast<std::int64_t>(size) : 0;
    return code;
}

std::int32_t device_info(cl_device_id device, std::uint32_t parameter, std::size_t bytes,
                         void* value) {
    return clGetDeviceInfo(device, parameter, bytes, value, nullptr);
}

std::int32_t release_context(cl_context context) {
    return clReleaseContext(context);
}

std::int32_t release_queue(cl_command_queue queue) {
    return clReleaseCommandQueue(queue);
}

std::int32_t create_buffer(cl_context context, std::uint64_t bytes, cl_mem& out) {
    cl_int code = CL_SUCCESS;
    // Read-write and without a host pointer, so the buffer's bytes are not initialized.
    out = clCreateBuffer(context, CL_MEM_READ_WRITE, bytes, nullptr, &code);
    if (code != CL_SUCCESS) out = nullptr;
    return code;
}

std::int32_t release_buffer(cl_mem buffer) {
    return clReleaseMemObject(buffer);
}

std::int32_t buffer_context(cl_mem buffer, cl_context& out) {
    out = nullptr;
    return clGetMemObjectInfo(buffer, CL_MEM_CONTEXT, sizeof out, &out, nullptr);
}

std::int32_t write(cl_command_queue queue, cl_mem dst, std::uint64_t dstOffset, std::uint64_t bytes,
                   const void* src) {
    // CL_TRUE makes the write blocking: it returns after src has been read, so the caller may
    // reuse src at once.
    return clEnqueueWriteBuffer(queue, dst, CL_TRUE, dstOffset, bytes, src, 0, nullptr, nullptr);
}

std::int32_t read(cl_command_queue queue, cl_mem src, std::uint64_t srcOffset, std::uint64_t bytes,
                  void* dst) {
    return clEnqueueReadBuffer(queue, src, CL_TRUE, srcOffset, bytes, dst, 0, nullptr, nullptr);
}

std::int32_t copy(cl_command_queue queue, cl_mem src, cl_mem dst, std::uint64_t srcOffset,
                  std::uint64_t dstOffset, std::uint64_t bytes) {
    // Not blocking: the copy is only queued. A later blocking read on the same in-order queue runs
    // after it; any other observer needs finish first.
    return clEnqueueCopyBuffer(queue, src, dst, srcOffset, dstOffset, bytes, 0, nullptr, nullptr);
}

std::int32_t flush(cl_command_queue queue) {
    // Submits the queued commands without waiting for them.
    return clFlush(queue);
}

std::int32_t finish(cl_command_queue queue) {
    // Waits until every command queued on the queue has completed.
    return clFinish(queue);
}

std::int32_t create_program(cl_context context, const char* source, cl_program& out) {
    cl_int code = CL_SUCCESS;
    // A null length array tells OpenCL that the source is NUL-terminated.
    out = clCreateProgramWithSource(context, 1, &source, nullptr, &code);
    if (code != CL_SUCCESS) out = nullptr;
    return code;
}

std::int32_t build_program(cl_program program, cl_device_id device) {
    return clBuildProgram(program, 1, &device, nullptr, nullptr, nullptr);
}

std::int32_t build_log(cl_program program, cl_device_id device, std::string& out) {
    out.clear();
    std::size_t size = 0;
    cl_int code = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    if (code != CL_SUCCESS || size == 0) return code;
    std::string bytes(size, '\0');
    code = clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, bytes.data(), nullptr);
    // The reported size counts the terminating NUL: a log "error" comes back with size 6 and keeps
    // 5 characters.
    if (code == CL_SUCCESS) out.assign(bytes, 0, size - 1);
    return code;
}

std::int32_t release_program(cl_program program) {
    return clReleaseProgram(program);
}

std::int32_t create_kernel(cl_program program, const char* name, cl_kernel& out) {
    cl_int code = CL_SUCCESS;
    out = clCreateKernel(program, name, &code);
    if (code != CL_SUCCESS) out = nullptr;
    return code;
}

std::int32_t set_kernel_arg(cl_kernel kernel, std::uint32_t index, std::size_t bytes,
                            const void* value) {
    return clSetKernelArg(kernel, index, bytes, value);
}

std::int32_t enqueue_2d(cl_command_queue queue, cl_kernel kernel, const std::size_t* global,
                        const std::size_t* local) {
    // Work dimension 2; a null global offset means each index starts at 0.
    return clEnqueueNDRangeKernel(queue, kernel, 2, nullptr, global, local, 0, nullptr, nullptr);
}

std::int32_t release_kernel(cl_kernel kernel) {
    return clReleaseKernel(kernel);
}

}  // namespace tessyl::opencl_runtime
