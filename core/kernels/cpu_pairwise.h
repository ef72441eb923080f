// The CPU host wrappers of the kernels that read one image and write another (the adder, the
// multiplier, the transposer), written once: device types and geometry checked up front, then
// one launch per pair of slice views.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/kernels/kernel_wrapper.h"
#include "core/kernels/launcher_cpu.h"

namespace tessyl::detail {

// Runs `Kernel` (CPU form, taking the two descriptors, `scalars...`, the position and the
// bounds), named "_" + `kernel` + "_kernel" + element suffix, over the slices of `first` and
// `second`, each launch over (extentX, extentY). `fits` tells whether the pair's geometry keeps
// every access inside the images; otherwise "<wrapper> - Invalid input" is raised before
// anything runs.
template <auto Kernel, typename T, class... S>
void cpu_pairwise(std::string_view wrapper, std::string_view kernel, const ZadImageEx<T>& first,
                  const ZadImageEx<T>& second, bool fits, std::int32_t extentX,
                  std::int32_t extentY, S... scalars) {
    require_device_type(first, DeviceType::CPU);
    require_device_type(second, DeviceType::CPU);
    if (!fits || first.getNumSlices() != second.getNumSlices()) {
        throw std::runtime_error(std::string(wrapper) + " - Invalid input");
    }
    const std::string name = kernel_name<T>(kernel);
    for_each_slice_pair(first, second, [&](const ZadImageEx<T>& a, const ZadImageEx<T>& b) {
        cpu::init_launcher_2d(extentX, extentY);
        const auto args = cpu::transform_tuple(name, a, b, scalars...);
        cpu::launch_kernel<Kernel>(name, args);
    });
}

// The adder's and the multiplier's shape: a (written) combined with b (read) over b's range, so
// a must cover b's pixels and channels.
template <auto Kernel, typename T>
void cpu_combine(std::string_view wrapper, std::string_view kernel, const ZadImageEx<T>& a,
                 const ZadImageEx<T>& b, char op) {
    const bool fits = a.width >= b.width && a.height >= b.height && a.channels >= b.channels;
    cpu_pairwise<Kernel>(wrapper, kernel, a, b, fits, b.width, b.height, op);
}

}  // namespace tessyl::detail
