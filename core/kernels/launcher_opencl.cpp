/*
 * Launches one named OpenCL kernel over a two-dimensional range, in three timed phases. First it
 * gets the built program for the current device from the process-wide cache. Then it creates the
 * kernel and sets its ten arguments, and finally it enqueues the range and waits for it.
 * KernelObject holds the kernel handle across all three phases. The global and local sizes come
 * from the launch state; when a block size is set, the global extents are rounded up with it.
 */
#include "core/kernels/launcher_opencl.h"

#include <cstddef>

#include "core/gpgpu/OpenCLDevice.h"
#include "core/gpgpu/devices.h"
#include "core/gpgpu/memory.h"
#include "core/gpgpu/runtime_opencl.h"
#include "core/kernels/program_cache.h"

namespace tessyl::opencl {

namespace {

// The kernel object of one launch, released on every way out.
class KernelObject {
  public:
    KernelObject() = default;
    // kernel_ stays null until create_kernel writes through get(), so a failure before that
    // releases nothing.
    ~KernelObject() {
        if (kernel_ != nullptr) opencl_runtime::release_kernel(kernel_);
    }
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    // Returned by reference so that create_kernel can store the new handle straight into the
    // member.
    cl_kernel& get() noexcept { return kernel_; }

  private:
    cl_kernel kernel_ = nullptr;
};

// The arguments in kernel order, stopping at the first the runtime refuses.
std::int32_t set_arguments(cl_kernel kernel, const ZadImageInfoKernel<float>& slice, float value) {
    // For an OpenCL image the data pointer is reinterpreted as its cl_mem handle, which is passed
    // by address and size like the other arguments.
    const cl_mem buffer = reinterpret_cast<cl_mem>(slice.data);
    const std::int32_t trailing = 0;
    struct Argument {
        std::size_t bytes;
        const void* value;
    };
    // Each size is taken from the field itself, so argument widths follow the field types; entry i
    // goes to kernel parameter i.
    const Argument arguments[] = {
        {sizeof buffer, &buffer},
        {sizeof slice.nodata, &slice.nodata},
        {sizeof slice.width, &slice.width},
        {sizeof slice.height, &slice.height},
        {sizeof slice.slices, &slice.slices},
        {sizeof slice.channels, &slice.channels},
        {sizeof slice.pitch, &slice.pitch},
        {sizeof slice.offset, &slice.offset},
        {sizeof value, &value},
        {sizeof trailing, &trailing},
    };
    std::uint32_t index = 0;
    for (const Argument& a : arguments) {
        const std::int32_t code = opencl_runtime::set_kernel_arg(kernel, index++, a.bytes, a.value);
        // Stops at the first refusal and leaves the later arguments unset; the caller checks the
        // returned code.
        if (code != CL_SUCCESS) return code;
    }
    return CL_SUCCESS;
}

}  // namespace

void launch_kernel(std::string_view name, const std::string& source,
                   const ZadImageInfoKernel<float>& slice, float value) {
    detail::Launch launch(detail::kOpenCL, name);
    const std::int32_t device = get_current_device_id();
    launch.start();
    // The program is built only on the first request for this device and name, and later launches
    // reuse it; the cache keeps ownership.
    const cl_program program = ProgramCache::instance().obtain(device, name, source.c_str());
    launch.end("compile kernel");

    launch.start();
    KernelObject kernel;
    // A std::string copy supplies the NUL-terminated name that create_kernel needs, since a
    // string_view need not end in one.
    const std::string kernelName(name);
    launch.check(opencl_runtime::create_kernel(program, kernelName.c_str(), kernel.get()));
    launch.check(set_arguments(kernel.get(), slice, value));
    launch.end("prepare kernel");

    launch.start();
    const LauncherState& s = launch.state();
    std::size_t global[2] = {static_cast<std::size_t>(s.extentX),
                             static_cast<std::size_t>(s.extentY)};
    std::size_t local[2] = {0, 0};
    // Both block sizes must be positive; otherwise a null local size lets the OpenCL runtime
    // choose the work-group size.
    const bool blocked = s.blockX > 0 && s.blockY > 0;
    if (blocked) {
        local[0] = static_cast<std::size_t>(s.blockX);
        local[1] = static_cast<std::size_t>(s.blockY);
        // OpenCL requires the global size to be a multiple of the local size: for example, extent
        // 1000 with block 16 becomes 1008, so 8 work-items fall past the extent.
        global[0] = static_cast<std::size_t>(detail::round_up(s.extentX, s.blockX));
        global[1] = static_cast<std::size_t>(detail::round_up(s.extentY, s.blockY));
    }
    detail::park(launch.backend(),
                 opencl_runtime::enqueue_2d(opencl_device(device).queue, kernel.get(), global,
                                            blocked ? local : nullptr));
    // Waiting here makes the "launch kernel" time include execution and guarantees the slice has
    // been written when this returns.
    synchronize(launch.context());
    launch.end("launch kernel");
}

}  // namespace tessyl::opencl
