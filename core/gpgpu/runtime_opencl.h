// The OpenCL calls the device layer makes, behind plain declarations so that a build without
// the ICD loader can put a runtime-less file in their place. Every call returns the API's
// status code (0 = success). Transfers block until done; a buffer copy is only enqueued.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/gpgpu/OpenCLDevice.h"

namespace tessyl::opencl_runtime {

// Every platform's every device, in the loader's order; none (and success) without platforms.
struct FoundDevice {
    cl_platform_id platform;
    cl_device_id device;
};
std::int32_t find_devices(std::vector<FoundDevice>& out);

std::int32_t create_context(cl_platform_id platform, cl_device_id device, cl_context& out);
std::int32_t create_queue(cl_context context, cl_device_id device, cl_command_queue& out);
std::int32_t global_memory(cl_device_id device, std::int64_t& bytes);
// clGetDeviceInfo of one parameter into `value`, which holds `bytes`.
std::int32_t device_info(cl_device_id device, std::uint32_t parameter, std::size_t bytes,
                         void* value);
std::int32_t release_context(cl_context context);
std::int32_t release_queue(cl_command_queue queue);

std::int32_t create_buffer(cl_context context, std::uint64_t bytes, cl_mem& out);
std::int32_t release_buffer(cl_mem buffer);
std::int32_t buffer_context(cl_mem buffer, cl_context& out);
std::int32_t write(cl_command_queue queue, cl_mem dst, std::uint64_t dstOffset, std::uint64_t bytes,
                   const void* src);
std::int32_t read(cl_command_queue queue, cl_mem src, std::uint64_t srcOffset, std::uint64_t bytes,
                  void* dst);
std::int32_t copy(cl_command_queue queue, cl_mem src, cl_mem dst, std::uint64_t srcOffset,
                  std::uint64_t dstOffset, std::uint64_t bytes);
std::int32_t flush(cl_command_queue queue);

// ---- Programs and kernels ----
// One program from one NUL-terminated source text.
std::int32_t create_program(cl_context context, const char* source, cl_program& out);
// Builds for one device, without options.
std::int32_t build_program(cl_program program, cl_device_id device);
// The build log for `device`: asks its size, fetches it into that many zeroed bytes and keeps
// the first size - 1 (none for size 0).
std::int32_t build_log(cl_program program, cl_device_id device, std::string& out);
std::int32_t release_program(cl_program program);
std::int32_t create_kernel(cl_program program, const char* name, cl_kernel& out);
std::int32_t set_kernel_arg(cl_kernel kernel, std::uint32_t index, std::size_t bytes,
                            const void* value);
// A two-dimensional range without global offset, events or wait list; `local` may be null.
std::int32_t enqueue_2d(cl_command_queue queue, cl_kernel kernel, const std::size_t* global,
                        const std::size_t* local);
std::int32_t release_kernel(cl_kernel kernel);
std::int32_t finish(cl_command_queue queue);

}  // namespace tessyl::opencl_runtime
