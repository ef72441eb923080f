/*
 * Fills every pixel of a float image held on the CPU with one value. Each slice gets a 2D launch
 * over its own width and height, and for each position the wrapper below runs the shared body
 * value_setter.
 */
#include "core/kernels/kernel_wrapper.h"
#include "core/kernels/launcher_cpu.h"
#include "core/kernels/value_setter/value_setter.h"
#include "core/kernels/value_setter/value_setter_body.h"

namespace tessyl {

void _cpuvalue_setter_kernelr32(ZadImageInfoKernel<float> image, float value, std::int32_t x,
                                std::int32_t y, std::int32_t, std::int32_t, std::int32_t) {
    // The body returns without writing for positions outside the slice, so a launch grid larger
    // than the slice writes nothing extra.
    value_setter(image, value, x, y);
}

void cpu_value_setter(ZadImageEx<float> image, float value, std::int32_t) {
    constexpr std::string_view name = "_cpuvalue_setter_kernelr32";
    detail::require_device_type(image, DeviceType::CPU);
    detail::for_each_slice(
        image, [&](const ZadImageEx<float>& view, std::int32_t width, std::int32_t height) {
            // Sizes the launcher for this slice before its arguments are built and launched.
            cpu::init_launcher_2d(width, height);
            const auto args = cpu::transform_tuple(name, view, value);
            cpu::launch_kernel<_cpuvalue_setter_kernelr32>(name, args);
        });
}

}  // namespace tessyl
