// The OpenCL kernel launcher: the kernel comes from a program built at run time (and cached,
// see program_cache.h) and takes the image slice as a flat list of arguments.
//
// Per slice a wrapper calls, on one thread:
//   opencl::init_launcher_2d(width, height);
//   opencl::launch_kernel(name, source, view, value);
// The kernel `name` of program `source` runs as a two-dimensional range over the armed extents
// with the arguments, in this order: the slice's buffer, its nodata, width, height, slices,
// channels, pitch, offset, the value, and an int32 0 that no kernel reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/image/ZadImageEx.h"
#include "core/image/ZadImageInfoKernel.h"
#include "core/kernels/launcher_frame.h"

namespace tessyl::opencl {

inline void init_launcher_2d(std::int32_t extentX, std::int32_t extentY) {
    detail::init_launcher_2d(detail::kOpenCL, extentX, extentY);
}

// Fails with the OpenCL invalid-value error for extents not armed or not positive,
// invalid-device without an OpenCL device, and with whatever the runtime reports for the
// build (after its log), the kernel, its arguments, the launch or the synchronisation.
void launch_kernel(std::string_view name, const std::string& source,
                   const ZadImageInfoKernel<float>& slice, float value);

inline void launch_kernel(std::string_view name, const std::string& source,
                          const ZadImageEx<float>& slice, float value) {
    launch_kernel(name, source, slice.getKernelInfo(), value);
}

}  // namespace tessyl::opencl
