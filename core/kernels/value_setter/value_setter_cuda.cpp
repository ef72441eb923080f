/*
 * Fills a float image held on a CUDA device with one value, slice by slice. Each slice sizes a 2D
 * launcher to its width and height, then hands the r32 kernel stub, with arguments built from the
 * view and value, to the CUDA launcher.
 */
#include "core/kernels/value_setter/value_setter_cuda.h"
#include "core/kernels/kernel_wrapper.h"
#include "core/kernels/launcher_cuda.h"
#include "core/kernels/value_setter/value_setter.h"

namespace tessyl {

void cuda_value_setter(ZadImageEx<float> image, float value, std::int32_t) {
    constexpr std::string_view name = "_cudavalue_setter_kernelr32";
    detail::require_device_type(image, DeviceType::CUDA);
    detail::for_each_slice(
        image, [&](const ZadImageEx<float>& view, std::int32_t width, std::int32_t height) {
            cuda::init_launcher_2d(width, height);
            const auto args = cuda::transform_tuple(name, view, value);
            cuda::launch_kernel(name, _cudavalue_setter_kernelr32, args);
        });
}

}  // namespace tessyl
