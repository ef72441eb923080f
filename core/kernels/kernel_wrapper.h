// What the host wrappers of the kernel modules share: a wrapper runs its kernel once per slice
// of its image(s), each launch over one slice view, on the backend the wrapper is for.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/gpgpu/DeviceType.h"
#include "core/image/ZadImageEx.h"
#include "core/kernels/element_types.h"

namespace tessyl::detail {

// "_" + backend and operation + "_kernel" + element suffix: "_cpuadder_kernelr32".
template <typename T>
std::string kernel_name(std::string_view backendOperation) {
    std::string name = "_";
    name += backendOperation;
    name += "_kernel";
    name += ElementSuffix<T>::value;
    return name;
}

// A wrapper reads and writes its images through its own backend's addresses; an image of
// another device type would be read as if its handles were addresses.
template <typename T>
void require_device_type(const ZadImageEx<T>& image, DeviceType type) {
    if (image.deviceType != static_cast<std::int32_t>(type)) {
        throw std::runtime_error("GPGPU - Invalid call");
    }
}

// Runs `launch(view, width, height)` for every slice of `image`, with the image's width and
// height read once; each view is released when its launch returns.
template <typename T, class Launch>
void for_each_slice(const ZadImageEx<T>& image, Launch&& launch) {
    const std::int32_t width = image.getWidth();
    const std::int32_t height = image.getHeight();
    for (std::int32_t i = 0; i < image.getNumSlices(); ++i) {
        const ZadImageEx<T> view = image.getSlices(i);
        launch(view, width, height);
    }
}

// The same over the slices of two images that have as many slices each.
template <typename T, class Launch>
void for_each_slice_pair(const ZadImageEx<T>& first, const ZadImageEx<T>& second, Launch&& launch) {
    for (std::int32_t i = 0; i < first.getNumSlices(); ++i) {
        const ZadImageEx<T> a = first.getSlices(i);
        const ZadImageEx<T> b = second.getSlices(i);
        launch(a, b);
    }
}

}  // namespace tessyl::detail
