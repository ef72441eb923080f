// One OpenCL device of the process-wide list: the handles the backend works through. The
// record owns its context and command queue and releases them, context first, when it goes.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

namespace tessyl {

struct OpenCLDevice {
    cl_platform_id platform = nullptr;  // kept for completeness; nothing reads it
    cl_device_id device = nullptr;
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;

    OpenCLDevice() = default;
    // Takes over `context` and `queue`.
    OpenCLDevice(cl_platform_id platformId, cl_device_id deviceId, cl_context ownedContext,
                 cl_command_queue ownedQueue) noexcept
        : platform(platformId), device(deviceId), context(ownedContext), queue(ownedQueue) {}
    ~OpenCLDevice() { release(); }

    OpenCLDevice(OpenCLDevice&& other) noexcept { *this = static_cast<OpenCLDevice&&>(other); }
    OpenCLDevice& operator=(OpenCLDevice&& other) noexcept;
    OpenCLDevice(const OpenCLDevice&) = delete;
    OpenCLDevice& operator=(const OpenCLDevice&) = delete;

    // Releases the context, then the queue, and forgets every handle.
    void release() noexcept;
};

}  // namespace tessyl
