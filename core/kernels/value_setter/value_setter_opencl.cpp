/*
 * Fills a float OpenCL image with one value, slice by slice, through the kernel named
 * _openclvalue_setter_kernelr32 in the value_setter.cl program.
 */
#include <string>

#include "core/kernels/kernel_wrapper.h"
#include "core/kernels/launcher_opencl.h"
#include "core/kernels/program_source.h"
#include "core/kernels/value_setter/value_setter.h"

namespace tessyl {

// value_setter.cl, scrambled by the build.
extern const ScrambledSource kValueSetterProgram;

void opencl_value_setter(ZadImageEx<float> image, float value, std::int32_t) {
    constexpr std::string_view name = "_openclvalue_setter_kernelr32";
    detail::require_device_type(image, DeviceType::OpenCL);
    detail::for_each_slice(
        image, [&](const ZadImageEx<float>& view, std::int32_t width, std::int32_t height) {
            opencl::init_launcher_2d(width, height);
            // The program text is fetched from its scrambled form through thread_source for each
            // slice, then passed with the kernel name, view and value to the OpenCL launcher.
            const std::string source = thread_source<kValueSetterProgram>();
            opencl::launch_kernel(name, source, view, value);
        });
}

}  // namespace tessyl
